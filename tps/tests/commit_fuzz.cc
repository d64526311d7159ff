// Opens arbitrary bytes as a TopSpeed file through the access layer (header,
// pending-commit recovery, page tree), reads every record, changes a few and
// commits. Every outcome must be a Status, never a crash or a hang.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tps/access.h"

using tabulon::tps::Status;
using tabulon::tps::TpsFile;
using tabulon::tps::TpsRecord;

namespace {

const std::string& FuzzPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/tps_commit_fuzz_XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    return std::string(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzPath();
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);

  for (auto mode : {tabulon::platform::Share::kDenyNone, tabulon::platform::Share::kDenyAll}) {
    TpsFile f;
    if (!f.Open(path, tabulon::platform::Access::kReadWrite, mode, false).ok()) continue;
    if (!f.BeginAccess().ok()) continue;
    std::string key;
    TpsRecord r;
    bool found = true;
    for (int i = 0; i < 4096 && found; ++i) {
      if (!f.tree()->FindNext(key, &r, &found).ok()) break;
      if (found) key.assign(r.key());
    }
    (void)f.EndAccess();
    if (!f.EnterWriteMode().ok()) continue;
    (void)f.tree()->Insert(TpsRecord("\x01\x02\x03", std::string(size % 3000, 'x')));
    if (f.tree()->FindNext("", &r, &found).ok() && found) (void)f.tree()->Delete(r.key());
    (void)f.LeaveWriteMode();
    (void)f.CutToDataEnd();
  }
  return 0;
}
