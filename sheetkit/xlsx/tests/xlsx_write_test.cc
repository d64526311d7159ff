// The writer's pieces in memory: sheets renamed in formulas (the cases of
// the formula grammar), sheet names quoted, texts escaped, and a zip package
// written and read back by the package reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheetkit/xlsx/package.h"
#include "sheetkit/xlsx/sheet_write.h"
#include "sheetkit/xlsx/xml_edit.h"
#include "sheetkit/xlsx/zip_write.h"

namespace sheetkit::xlsx {
namespace {

// Each case is one formula run against the same three renames. In SUM(Old:Data!A1) both ends of
// the range are renamed, and since My Data needs quotes, one pair of quotes goes around the whole
// range. The null cases guard against renaming too much: a longer word that merely contains Data,
// a word with no '!' after it, and a quote that never closes.
TEST(RenameInFormula, FollowsTheFormulaGrammar) {
  const Renames renames = {{"Data", "My Data"}, {"Old", "New"}, {"It's", "Plain"}};
  struct Case {
    const char* formula;
    const char* renamed;  // null: unchanged
  } cases[] = {
      {"Data!A1+1", "'My Data'!A1+1"},
      {"'Data'!$B$2:$B$5", "'My Data'!$B$2:$B$5"},
      {"SUM(data!B2:B5)", "SUM('My Data'!B2:B5)"},  // names compare without case
      {"Old!A1*Old!B2", "New!A1*New!B2"},
      {"'It''s'!C3", "Plain!C3"},
      {"SUM(Old:Data!A1)", "SUM('New:My Data'!A1)"},  // a 3-D range
      {"\"Data!A1\"&Data!A1", "\"Data!A1\"&'My Data'!A1"},  // a text stays
      {"[1]Data!A1", nullptr},                             // another workbook's
      {"'[1]Data'!A1", nullptr},
      {"MyData!A1+DataX!A1", nullptr},  // other names
      {"Data+1", nullptr},              // a defined name, no sheet
      {"'unclosed", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    const bool changed = RenameInFormula(c.formula, renames, &out);
    EXPECT_EQ(changed, c.renamed != nullptr) << c.formula;
    if (c.renamed) {
      EXPECT_EQ(out, c.renamed) << c.formula;
    } else {
      // Even without a change, out must hold a full copy of the formula.
      EXPECT_EQ(out, c.formula);
    }
  }
}

// XFD1048576 is the last cell of a sheet (column 16384, row 1048576), so it tests the upper bounds
// of ParseCellRef. Data_2 stays bare because four letters are too many for a column. The two bytes
// of the accented letter pass through as they are; only the quotes are added.
TEST(QuotedSheetName, QuotesWhatWouldReadAsSomethingElse) {
  struct Case {
    const char* name;
    const char* written;
  } cases[] = {
      {"Data", "Data"},         {"Data_2", "Data_2"},         {"My Data", "'My Data'"},
      {"A1", "'A1'"},           {"XFD1048576", "'XFD1048576'"}, {"R1C1", "'R1C1'"},
      {"R", "'R'"},             {"TRUE", "'TRUE'"},           {"2024", "'2024'"},
      {"It's", "'It''s'"},      {"Caf\xc3\xa9", "'Caf\xc3\xa9'"}, {"a-b", "'a-b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotedSheetName(c.name), c.written) << c.name;
}

// The names are compared unescaped, so A&amp;B in the XML matches A&B in the list. The v element
// and the other attribute hold the same name but are not asked for, so they must come back byte
// for byte. The empty f has no text to rename.
TEST(RenameInElements, ChangesOnlyFormulaTextsAndNamedAttributes) {
  const Renames renames = {{"A&B", "Total"}};
  const std::string xml =
      "<x><f>'A&amp;B'!A1</f><v>'A&amp;B'!A1</v><src sheet=\"A&amp;B\" other=\"A&amp;B\"/>"
      "<f t=\"shared\" si=\"0\"/></x>";
  std::string out;
  ASSERT_TRUE(RenameInElements(xml, renames, {"f"}, {"sheet"}, &out));
  EXPECT_EQ(out,
            "<x><f>Total!A1</f><v>'A&amp;B'!A1</v><src sheet=\"Total\" other=\"A&amp;B\"/>"
            "<f t=\"shared\" si=\"0\"/></x>");
  EXPECT_FALSE(RenameInElements("<x><f>Other!A1</f></x>", renames, {"f"}, {}, &out));
}

// A control character becomes _x0001_, and a text that already looks like such an escape gets its
// underscore written as _x005F_ so that it reads back as itself. The unpaired surrogate D800 turns
// into U+FFFD, while the valid pair becomes four UTF-8 bytes.
TEST(XmlOut, EscapesWhatXmlCannotHold) {
  XmlOut out(nullptr);
  out.Text(u"a&<>\"\t\n\r\x01_x0041_\xFFFF\xD800z\U0001F600");
  EXPECT_EQ(out.buffer(),
            "a&amp;&lt;&gt;&quot;\t\n&#13;_x0001__x005F_x0041__xFFFF_\xEF\xBF\xBDz\xF0\x9F\x98\x80");
}

class MemoryOut : public ByteOut {
 public:
  void Write(const void* p, size_t n) override {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  // Patches bytes already written and never grows the vector, so offset + n must not pass its end.
  void Rewrite(uint64_t offset, const void* p, size_t n) override {
    std::memcpy(bytes.data() + offset, p, n);
  }
  std::vector<uint8_t> bytes;
};

TEST(ZipWriter, PackagesReadBackWithTheirBytesAndStoredParts) {
  // A package of a deflated part, an empty one and a large one; then a copy
  // of its parts as they were stored.
  std::string large;
  // The elements come to 3,088,890 bytes in all.
  for (int i = 0; i < 200000; ++i) large += "<c r=\"A" + std::to_string(i) + "\"/>";
  MemoryOut first;
  {
    ZipWriter zip(&first);
    zip.Add("a.xml", "<a>hello</a>");
    zip.Add("empty", "");
    zip.Begin("xl/big.xml");
    // Pieces of 7777 bytes cut elements in the middle, and the last of the 398 pieces is only 1421
    // bytes long, as substr stops at the end.
    for (size_t i = 0; i < large.size(); i += 7777) zip.Write(large.substr(i, 7777));
    zip.End();
    ASSERT_TRUE(zip.Finish());
  }
  Package pkg;
  ASSERT_EQ(OpenPackage(Buffer::Copy(first.bytes.data(), first.bytes.size()), &pkg), Error::kOk);
  ASSERT_EQ(pkg.entries.size(), 3u);
  std::string text;
  ASSERT_EQ(ReadSmallEntry(pkg, uint32_t(pkg.Find("xl/big.xml")), 1 << 30, &text), Error::kOk);
  EXPECT_EQ(text, large);
  MemoryOut second;
  {
    ZipWriter zip(&second);
    std::vector<uint8_t> raw;
    for (uint32_t i = 0; i < pkg.entries.size(); ++i) {
      ASSERT_EQ(ReadRawEntry(pkg, i, &raw), Error::kOk);
      const ZipEntry& e = pkg.entries[i];
      // The packed bytes go over without being inflated, so method, flags, crc and both sizes have
      // to come from the entry they were read from. The vector is refilled on the next turn, so
      // the pointer holds good only until then.
      zip.AddStored(e.name, {e.method, e.flags, e.crc, e.compressed_size, e.size, raw.data()});
    }
    ASSERT_TRUE(zip.Finish());
  }
  Package copy;
  ASSERT_EQ(OpenPackage(Buffer::Copy(second.bytes.data(), second.bytes.size()), &copy), Error::kOk);
  // Parts are looked up by name in each package and compared after unpacking, which would show a
  // copied header that does not fit its bytes.
  for (const char* name : {"a.xml", "empty", "xl/big.xml"}) {
    std::string a, b;
    ASSERT_EQ(ReadSmallEntry(pkg, uint32_t(pkg.Find(name)), 1 << 30, &a), Error::kOk);
    ASSERT_EQ(ReadSmallEntry(copy, uint32_t(copy.Find(name)), 1 << 30, &b), Error::kOk) << name;
    EXPECT_EQ(a, b) << name;
  }
}

}  // namespace
}  // namespace sheetkit::xlsx
