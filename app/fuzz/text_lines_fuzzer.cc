// Text tables come from outside: any bytes, split into records at CR LF as
// the text driver reads them, are taken apart as content lines and as sheets
// lines; the same bytes are read as a command line. Nothing may crash, hang
// or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/text_lines.h"

namespace {

class Records : public tabulon::app::LineSource {
 public:
  Records(const std::vector<std::string>* lines, size_t* next) : lines_(lines), next_(next) {}
  bool NextLine(std::string_view* line) override {
    if (*next_ >= lines_->size()) return false;
    *line = (*lines_)[(*next_)++];
    return true;
  }

 private:
  const std::vector<std::string>* lines_;
  size_t* next_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string_view::npos) end = bytes.size();
    // A record of the content table: the line and its blank tail.
    std::string rec(bytes.substr(start, end - start));
    rec.resize(rec.size() + (lines.size() % 3) * 40, ' ');
    lines.push_back(std::move(rec));
    start = end + 2;
  }
  size_t next = 0;
  Records source(&lines, &next);
  tabulon::app::ContentLine content;
  std::string name;
  while (next < lines.size()) {
    std::string_view line = lines[next++];
    if (next % 2) {
      tabulon::app::ParseContentLine(line, &source, &content);
    } else {
      tabulon::app::ParseSheetsLine(line, &source, &name);
    }
  }
  tabulon::app::RunSettings settings;
  tabulon::app::ApplyCommandLine(bytes, &settings);
  return 0;
}
