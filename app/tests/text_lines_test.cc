// The text-line codec: AppendQuoted at its capacity limits, NextField and the
// content line fields, ReadQuoted joining continuation records.
#include "app/text_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tabulon::app {
namespace {

// AppendQuoted on a blank-filled buffer of the given capacity.
std::string Quoted(const std::string& prefix, size_t capacity, const std::string& text) {
  // The buffer starts blank because the unused tail of a line has to read as blanks; whatever
  // AppendQuoted does not write stays that way.
  std::string line(capacity, ' ');
  line.replace(0, prefix.size(), prefix);
  // The length goes in as the place to append and comes back as the new end of the line.
  size_t length = TrimmedLength(line.data(), line.size());
  AppendQuoted(line.data(), capacity, &length, text);
  // The returned length must agree with a fresh scan of the buffer. This catches characters left
  // behind the end, such as a half-written quote when the text did not fit.
  EXPECT_EQ(length, TrimmedLength(line.data(), line.size()));
  return line.substr(0, length);
}

// A text needs its own characters, one more for each quote in it, and two for the enclosing
// quotes. A prefix of 6 in a capacity of 10 leaves 4 places, so abc is cut to "ab" in quotes. With
// 3 places left, a"b keeps only the a, since the doubled quote would take the place of the closing
// one.
TEST(AppendQuoted, CapacityLimits) {
  struct {
    const char* name;
    std::string prefix;
    size_t capacity;
    std::string text;
    std::string want;
  } cases[] = {
      {"a and a quote: five characters", "", 48, "a\"", "\"a\"\"\""},
      {"trailing blanks dropped", "1,", 48, "ab  ", "1,\"ab\""},
      {"blank text", "1,", 48, "   ", "1,\"\""},
      {"fits exactly with its closing quote", "12345", 10, "abc", "12345\"abc\""},
      // A text that does not fit is cut so that it still closes.
      {"one short: cut to keep the closing quote", "123456", 10, "abc", "123456\"ab\""},
      {"cut inside the text", "1,", 6, "abcdef", "1,\"ab\""},
      {"one position after the opening quote: two quotes", "12345678", 10, "abc", "12345678\"\""},
      {"only the opening quote fits: line unchanged", "123456789", 10, "abc", "123456789"},
      {"line already full", "1234567890", 10, "abc", "1234567890"},
      {"a doubled quote is not split", "1,", 5, "a\"b", "1,\"a\""},
      {"a doubled quote that just fits", "1,", 7, "a\"b", "1,\"a\"\"\""},
      {"a doubled quote first, no room for it", "1,", 5, "\"b", "1,\"\""},
      {"inner blanks kept, also at the cut", "1,", 6, "ab cd", "1,\"ab\""},
      {"a blank just before the closing quote", "1,", 7, "ab cd", "1,\"ab \""},
      // A record beginning with a Ctrl-Z would end the table's data.
      {"a Ctrl-Z is text", "1,", 48,
       "a\x1a"
       "b\x1a",
       "1,\"a\x1a"
       "b\x1a\""},
      {"no line break before a Ctrl-Z", "1,", 48,
       "a\r\n\r\n\x1a"
       "b\r\nc",
       "1,\"a\x1a"
       "b\r\nc\""},
      {"a text that begins with a line break", "1,", 48, "\r\n\x1a", "1,\"\x1a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.prefix, c.capacity, c.text), c.want);
  }
}

// The position moves behind the comma that ended the field, so calls chain without other
// bookkeeping. In this line the five commas give 1, 0, 3, 0 and 1, and the position ends at 9,
// where the 7 stands.
TEST(NextField, WalksTheCommas) {
  std::string line = "1,,3,0,1,7";
  size_t p = 0;
  std::string f = "unchanged";
  ASSERT_TRUE(NextField(line, &p, &f));
  EXPECT_EQ(f, "1");
  EXPECT_EQ(p, 2u);
  ASSERT_TRUE(NextField(line, &p, &f));
  EXPECT_EQ(f, "0");  // an empty field reads as 0
  ASSERT_TRUE(NextField(line, &p, &f));
  ASSERT_TRUE(NextField(line, &p, &f));
  ASSERT_TRUE(NextField(line, &p, &f));
  EXPECT_EQ(f, "1");
  EXPECT_EQ(p, 9u);
  // No comma follows the 7, so it is not returned as a field and the position falls back to 0. A
  // caller that wants the rest of the line must keep the position from before the failing call.
  EXPECT_FALSE(NextField(line, &p, &f));
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(f, "1");  // left as it was
  std::string wide = std::string(70, '9') + ",";
  p = 0;
  ASSERT_TRUE(NextField(wide, &p, &f));
  // A field is cut to its first 64 characters, and the call still succeeds.
  EXPECT_EQ(f.size(), 64u);
}

// Records of a text table in memory.
class Lines : public LineSource {
 public:
  explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool NextLine(std::string_view* line) override {
    // At the end the caller's view is left as it was; only the return value tells that there is no
    // record.
    if (next_ >= lines_.size()) return false;
    *line = lines_[next_++];
    return true;
  }
  // The number of records handed out so far, which shows how far a reader went past its own line.
  size_t next() const { return next_; }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

// Whatever the capacity, a line AppendQuoted builds reads back with
// ReadQuoted as a prefix of the text, without taking in the next record:
// a sheet name of 31 characters with 14 or more quotes once overflowed the
// 48-character sheets line and swallowed the next sheet's name.
TEST(AppendQuoted, WhatDoesNotFitStillReadsBackClosed) {
  // The first text is the worst case for doubling: behind "1," its 31 quotes need 2 + 1 + 62 + 1 =
  // 66 characters, far more than 48.
  const std::string texts[] = {
      std::string(31, '"'),
      "\"a\"b\"c\"d\"e\"f\"g\"h\"i\"j\"k\"l\"m\"n\"o\"p",
      "name with blanks and \"quotes\" in it",
      std::string(60, 'x'),
  };
  for (const std::string& text : texts) {
    // Capacity 2 holds just the prefix, so the sweep starts with lines that have no room for a
    // quote and goes on to some that hold a whole text.
    for (size_t capacity = 2; capacity <= 80; ++capacity) {
      SCOPED_TRACE(text);
      SCOPED_TRACE(capacity);
      std::string line = Quoted("1,", capacity, text);
      ASSERT_LE(line.size(), capacity);
      Lines next({"2,\"next\""});
      std::string got;
      // Reading starts at 2, behind the comma, where the opening quote stands. The limit of 1000
      // is wider than any text here, so a shorter result comes from the writing side alone.
      ReadQuoted(&next, line, 2, &got, 1000);
      EXPECT_EQ(next.next(), 0u) << line;  // the next record is left alone
      EXPECT_EQ(text.compare(0, got.size(), got), 0) << got;
      // The cut keeps every character there is room for.
      size_t doubled = got.size() + std::count(got.begin(), got.end(), '"');
      // The sum is the length of a line with one more character of the text: prefix, opening
      // quote, the text so far with its quotes doubled, the next character and the closing quote.
      // For the x text at capacity 6 two characters fit, and 2 + 1 + 2 + 1 + 1 = 7 is over 6.
      if (got.size() < text.size() && capacity >= 4) {
        size_t next_need = text[got.size()] == '"' ? 2 : 1;
        EXPECT_GT(2 + 1 + doubled + next_need + 1, capacity);
      }
    }
  }
}

TEST(ReadQuoted, JoinsContinuationRecords) {
  struct {
    const char* name;
    std::string line;
    std::vector<std::string> more;
    size_t capacity;
    std::string want;
    size_t consumed;
  } cases[] = {
      {"closed on its line", "1,\"abc\"", {"next"}, 100, "abc", 0},
      {"doubled quotes", "1,\"a\"\"\"", {}, 100, "a\"", 0},
      {"text after the closing quote ignored", "1,\"ab\"cd", {}, 100, "ab", 0},
      {"not quoted: empty", "1,abc", {"x\""}, 100, "", 0},
      {"nothing after the comma", "1,", {"x\""}, 100, "", 0},
      {"CR LF split the text", "1,\"abc", {"def\"", "2,\"n\""}, 100, "abcdef", 1},
      {"several records and an empty one", "1,\"a", {"", "b", "c\""}, 100, "abc", 3},
      {"a lone line feed stays inside", "1,\"a\nb\"", {}, 100, "a\nb", 0},
      {"inner blanks kept", "1,\"a  b", {"  c   d\""}, 100, "a  b  c   d", 1},
      {"a long run of inner blanks",
       "1,\"a" + std::string(200, ' ') + "b\"",
       {},
       300,
       "a" + std::string(200, ' ') + "b",
       0},
      {"never closes: up to the end of the table", "1,\"a", {"b", "c"}, 100, "abc", 2},
      {"capacity keeps capacity - 1", "1,\"abcdef\"", {}, 4, "abc", 0},
      {"capacity reached on a continuation", "1,\"ab", {"cdef\"", "z"}, 5, "abcd", 1},
      {"doubled quote across the join", "1,\"a\"", {"\"b\""}, 100, "a", 0},
  };
  // The records of a table come with the blank tail of their buffer.
  for (size_t pad : {0, 1, 63, 64, 65, 300}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(pad);
      std::vector<std::string> padded;
      for (const std::string& m : c.more) padded.push_back(m + std::string(pad, ' '));
      Lines more(padded);
      // The old content shows that the destination is replaced in every case, also when the line
      // has no quoted text and the result is empty.
      std::string dest = "old";
      ReadQuoted(&more, c.line + std::string(pad, ' '), 2, &dest, c.capacity);
      EXPECT_EQ(dest, c.want);
      EXPECT_EQ(more.next(), c.consumed);
    }
  }
}

TEST(ContentLine, FormatAndParse) {
  std::string line(200, ' ');
  // The line is sheet, row, column, 0, type and value. A value of type 2 goes in bare without its
  // trailing blanks; one of type 3 is quoted and its inner quotes are doubled.
  size_t n = FormatContentLine(line.data(), line.size(), 1, 3, 2, 2, "2.5  ");
  EXPECT_EQ(line.substr(0, n), "1,3,2,0,2,2.5");
  line.assign(200, ' ');
  n = FormatContentLine(line.data(), line.size(), 1, 1, 1, 3, "say \"hi\", ok");
  EXPECT_EQ(line.substr(0, n), "1,1,1,0,3,\"say \"\"hi\"\", ok\"");
  ContentLine c;
  // No line source is needed here, because the text closes on its own line and nothing has to be
  // read after it.
  ASSERT_TRUE(ParseContentLine(line.substr(0, n), nullptr, &c));
  EXPECT_EQ(c.type, 3);
  EXPECT_EQ(c.value, "say \"hi\", ok");
  line.assign(48, ' ');
  n = FormatSheetsLine(line.data(), 48, 2, "Sec\"ond");
  EXPECT_EQ(line.substr(0, n), "2,\"Sec\"\"ond\"");
}

// The content record holds any text the workbook side stores, quotes doubled,
// behind the widest numbers: it is never cut.
TEST(ContentLine, LongestTextOfQuotesFitsWhole) {
  std::string line(130000, ' ');
  const std::string text(64000, '"');
  size_t n = FormatContentLine(line.data(), line.size(), 65535, 65536, 256, 3, text);
  EXPECT_EQ(line.substr(0, 24), "65535,65536,256,0,3,\"\"\"\"");
  // The numbers and their commas take 20 characters, the enclosing quotes 2 and the doubled text
  // 128000, so the line has 128022 of the 130000 places.
  EXPECT_EQ(n, 20 + 2 + 2 * text.size());
  ContentLine c;
  Lines next({"1,1,1,0,1,7"});
  ASSERT_TRUE(ParseContentLine(line, &next, &c));
  EXPECT_EQ(c.value, text);
  EXPECT_EQ(next.next(), 0u);
}

// Numbers lose their fraction, so 2.9 reads as 2, and only the type is cut to its low byte: 258 -
// 256 = 2, while sheet 257 stays whole. A value that is not of type 3 is everything behind the
// fifth comma, further commas included, cut to 64 characters and then stripped of trailing blanks.
TEST(ContentLine, FieldsWidthsAndSkips) {
  struct {
    std::string line;
    bool ok;
    int sheet, row, col, type;
    std::string value;
  } cases[] = {
      {"1,3,2,0,2,2.5", true, 1, 3, 2, 2, "2.5"},
      {"1,2,3,0,1,", false, 0, 0, 0, 0, ""},  // nothing after the fifth comma
      {"1,,3,0,1,7", true, 1, 0, 3, 1, "7"},
      {"1,2,300,0,1,7", true, 1, 2, 300, 1, "7"},
      {"1,65536,1,0,1,7", true, 1, 65536, 1, 1, "7"},
      {"257,1,1,0,258,x", true, 257, 1, 1, 2, "x"},
      {" 2.9,-1,1,0,1,x", true, 2, -1, 1, 1, "x"},
      {"1,2,3,0", false, 0, 0, 0, 0, ""},
      {"1,2,3,0,1", false, 0, 0, 0, 0, ""},
      {"garbage", false, 0, 0, 0, 0, ""},
      {"1,1,1,0,2," + std::string(70, '5'), true, 1, 1, 1, 2, std::string(64, '5')},
      {"1,1,1,0,1,1,2,3", true, 1, 1, 1, 1, "1,2,3"},
      {"1,1,1,0,3,", true, 1, 1, 1, 3, ""},  // a text without quotes reads empty
      {"1,1,1,0,2,2.5   ", true, 1, 1, 1, 2, "2.5"},
      {"1,1,1,0,2, x", true, 1, 1, 1, 2, " x"},
      {"1,1,1,0,2," + std::string(64, ' ') + "x", true, 1, 1, 1, 2, ""},  // blank first 64
  };
  for (size_t pad : {0, 10, 64, 200}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      SCOPED_TRACE(pad);
      ContentLine got;
      Lines none({});
      ASSERT_EQ(ParseContentLine(c.line + std::string(pad, ' '), &none, &got), c.ok);
      // A refused line promises nothing about the other members, so they are compared only after
      // success.
      if (!c.ok) continue;
      EXPECT_EQ(got.sheet, c.sheet);
      EXPECT_EQ(got.row, c.row);
      EXPECT_EQ(got.col, c.col);
      EXPECT_EQ(got.type, c.type);
      EXPECT_EQ(got.value, c.value);
    }
  }
}

TEST(SheetsLine, NameAfterTheFirstComma) {
  std::string name;
  Lines none({});
  ASSERT_TRUE(ParseSheetsLine("7,\"a\"\"b\"", &none, &name));
  EXPECT_EQ(name, "a\"b");
  EXPECT_FALSE(ParseSheetsLine("no comma here", &none, &name));
  ASSERT_TRUE(ParseSheetsLine("x,y,\"z\"", &none, &name));
  // The name would have to start right behind the first comma. There stands y and no quote, so the
  // name is empty, yet the line counts as parsed.
  EXPECT_EQ(name, "");  // only the first comma counts
}

TEST(TrimmedLength, LongBlankTails) {
  // A buffer with no text at all must give 0. The lengths 7, 8 and 9 would catch a scan that skips
  // blanks in groups of eight and stops at the wrong end of a group.
  for (size_t used : {0u, 1u, 7u, 8u, 9u, 4095u}) {
    SCOPED_TRACE(used);
    std::string buf(130000, ' ');
    for (size_t i = 0; i < used; ++i) buf[i] = 'x';
    EXPECT_EQ(TrimmedLength(buf.data(), buf.size()), used);
  }
}

}  // namespace
}  // namespace tabulon::app
