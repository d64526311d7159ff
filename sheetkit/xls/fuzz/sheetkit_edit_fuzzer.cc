// libFuzzer target of sheetkit's writer: the fuzzer's bytes are a program of
// editing calls on a new workbook (add and rename sheets, set integers,
// numbers and texts anywhere, copy rows, create rows and cells); the
// workbook is saved, loaded again, and must hold exactly what sheetkit
// reported before saving: the same sheet names and cell values.
//
// Program: one opcode byte, then its operands (little-endian); missing bytes
// read as 0.
//   0 addSheet  name          3 setDouble  sheet row col f64
//   1 rename    sheet name    4 setText    sheet row col text
//   2 setInt    sheet row col i32   5 copyRow  sheet row sheet row
//   6 getRow    sheet row     7 getCell    sheet row col
// sheet: 1 byte (modulo the sheet count), row: 2 bytes (see Program::Row),
// col: 1 byte.
// name: 1 length byte (0..40) and that many character bytes; text: 1 length
// byte (0..239 characters, or 2500 times the byte less 239, up to 40000) and
// a 1-byte pattern. Characters come from a table that
// holds the ones sheet names may not carry, characters beyond Latin-1,
// surrogate pairs and lone surrogates.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sheetkit/sheetkit.h"

namespace {

class Program {
 public:
  Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  // A row: one of the first 1024, or (one time in 16) one of the last 8,
  // so that most programs stay small enough to read back quickly.
  uint16_t Row() {
    uint16_t r = U16();
    return (r & 0xF000) == 0xF000 ? static_cast<uint16_t>(65528 + (r & 7)) : r % 1024;
  }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  double F64() {
    uint64_t bits = U32() | static_cast<uint64_t>(U32()) << 32;
    double d;
    memcpy(&d, &bits, 8);
    return d;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const char16_t kChars[] = {u'a',   u'Z',   u'0',   u' ',   u':',   u'\\',  u'/',   u'?',   u'*',
                           u'[',   u']',   u'\'',  u'\t',  u'\n',  0x00E4, 0x00DF, 0x20AC, 0x0416,
                           0x65E5, 0xD83D, 0xDE00, 0xDC00, 0xD800, 0x00FF, u'-',   u'.'};
constexpr size_t kCharCount = sizeof kChars / sizeof kChars[0];

std::u16string Name(Program& p) {
  std::u16string s;
  for (uint8_t n = p.U8() % 41; n > 0; --n) s += kChars[p.U8() % kCharCount];
  return s;
}

std::u16string Text(Program& p) {
  uint8_t l = p.U8();
  size_t n = l < 240 ? l : (l - 239) * size_t{2500};  // long texts are rare
  uint8_t pattern = p.U8();
  std::u16string s(n, u'x');
  for (size_t i = 0; i < n; ++i) s[i] = kChars[(pattern + i * (pattern | 1)) % kCharCount];
  return s;
}

// A cell's value as the caller sees it: integers and numbers as double.
struct Value {
  int kind;  // 1 number, 3 text
  double number;
  std::u16string text;
  bool operator==(const Value& o) const {
    return kind == o.kind &&
           (kind == 3 ? text == o.text
                      : (number == o.number || (number != number && o.number != o.number)));
  }
};

struct View {
  std::vector<std::u16string> sheets;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Value> cells;
};

View Read(uint32_t wb) {
  View v;
  uint32_t sheets = _XLS_getSheetsNum(wb);
  for (uint32_t s = 0; s < sheets; ++s) {
    uint32_t sh = _XLS_fetchSheetByIndex(wb, s);
    const char16_t* name = _XLS_getSheetName(sh);
    v.sheets.push_back(name ? name : u"");
    uint32_t rows = _XLS_getRowsNum(sh);
    for (uint32_t r = 0; r < rows; ++r) {
      uint32_t row = _XLS_fetchRow(sh, r);
      uint32_t cols = row ? _XLS_getCellsNum(row) : 0;
      for (uint32_t c = 0; c < cols; ++c) {
        uint32_t cell = _XLS_fetchCell(row, c);
        uint32_t cls = cell ? _XLS_getCellClass(cell) : 0;
        if (cls == SHEETKIT_CLASS_INTEGER || cls == SHEETKIT_CLASS_FLOAT) {
          v.cells[{s, r, c}] = Value{1, _XLS_getCellAsDouble(cell), {}};
        } else if (cls == SHEETKIT_CLASS_TEXT) {
          v.cells[{s, r, c}] = Value{3, 0, _XLS_getCellAsText(cell)};
        } else if (cls != SHEETKIT_CLASS_EMPTY) {
          fprintf(stderr, "a new workbook holds a cell of class %u\n", cls);
          abort();
        }
      }
    }
  }
  return v;
}

std::string SavePath() {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/sheetkit_edit_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    path = std::string(tmpl) + "/book.xls";
    static std::string dir = tmpl;
    atexit([] {
      unlink(path.c_str());
      rmdir(dir.c_str());
    });
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program p(data, size);
  uint32_t st = _OLE_createStorage();
  if (st == 0) abort();
  uint32_t wb = _OLE_getWorkbook(st);
  auto sheet = [&](Program& q) {
    uint32_t n = _XLS_getSheetsNum(wb);
    uint8_t k = q.U8();
    return n ? _XLS_fetchSheetByIndex(wb, k % n) : 0u;
  };
  auto cell = [&](Program& q) {
    uint32_t sh = sheet(q);
    uint16_t r = q.Row();
    uint8_t c = q.U8();
    return _XLS_getCell(_XLS_getRow(sh, r), c);
  };
  for (int ops = 0; !p.Done() && ops < 500; ++ops) {
    switch (p.U8() % 8) {
      case 0: {
        std::u16string name = Name(p);
        if (_XLS_getSheetsNum(wb) < 64) _XLS_addSheet(wb, name.c_str());
        break;
      }
      case 1: {
        uint32_t sh = sheet(p);
        std::u16string name = Name(p);
        _XLS_renameSheet(wb, sh, name.c_str());
        break;
      }
      case 2: {
        uint32_t c = cell(p);
        _XLS_setCellAsInteger(c, static_cast<int32_t>(p.U32()));
        break;
      }
      case 3: {
        uint32_t c = cell(p);
        _XLS_setCellAsDouble(c, p.F64());
        break;
      }
      case 4: {
        uint32_t c = cell(p);
        std::u16string t = Text(p);
        _XLS_setCellAsText(c, t.c_str());
        break;
      }
      case 5: {
        uint32_t a = sheet(p);
        uint16_t ra = p.Row();
        uint32_t b = sheet(p);
        uint16_t rb = p.Row();
        _XLS_copyRow(_XLS_getRow(a, ra), _XLS_getRow(b, rb));
        break;
      }
      case 6: {
        uint32_t sh = sheet(p);
        _XLS_getRow(sh, p.Row());
        break;
      }
      default:
        cell(p);
        break;
    }
  }
  View before = Read(wb);
  std::string path = SavePath();
  if (_OLE_saveStorage(st, path.c_str()) != 1) {
    fprintf(stderr, "a new workbook could not be saved\n");
    abort();
  }
  _OLE_destroyStorage(st);
  uint32_t again = _OLE_loadStorage(path.c_str());
  if (again == 0) {
    fprintf(stderr, "sheetkit cannot load the workbook it saved\n");
    abort();
  }
  View after = Read(_OLE_getWorkbook(again));
  _OLE_destroyStorage(again);
  if (before.sheets.empty()) before.sheets.push_back(u"Sheet1");
  if (after.sheets != before.sheets) {
    fprintf(stderr, "sheet names changed by saving (%zu before, %zu after)\n", before.sheets.size(),
            after.sheets.size());
    abort();
  }
  if (!(after.cells == before.cells)) {
    for (const auto& [key, value] : before.cells) {
      auto it = after.cells.find(key);
      if (it == after.cells.end() || !(it->second == value)) {
        fprintf(stderr, "cell %u/%u/%u changed by saving\n", std::get<0>(key), std::get<1>(key),
                std::get<2>(key));
        break;
      }
    }
    fprintf(stderr, "%zu cells before saving, %zu after\n", before.cells.size(),
            after.cells.size());
    abort();
  }
  return 0;
}
