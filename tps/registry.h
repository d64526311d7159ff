// The process-wide list of open TopSpeed files: the tables of one process
// that name the same file (letter case aside) share one TpsFile, counted by
// uses. The first opening decides the file's access and sharing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tps/access.h"
#include "tps/status.h"

namespace tabulon::tps {

class OpenFileRegistry {
 public:
  static OpenFileRegistry& Instance();

  // Shares the open file of that name, or opens it (create: making it when
  // missing), chooses its reader slot and runs a first access in read mode.
  // Code(36) for a file that is not a TopSpeed file (closed again); Os(errno)
  // when the system refuses the open.
  Status AcquireFile(const std::string& full_name, platform::Access access,
                     platform::Share share, bool create, TpsFile** file);
  // Drops one use. The last one commits, ends the access and closes the
  // file; earlier ones only leave write mode.
  Status ReleaseFile(TpsFile* file);

  size_t open_files() const { return entries_.size(); }
  int UseCount(const TpsFile* file) const;

 private:
  struct Entry {
    std::string name;
    int uses = 0;
    std::unique_ptr<TpsFile> file;
  };
  std::vector<Entry> entries_;
};

inline Status AcquireFile(const std::string& full_name, platform::Access access,
                          platform::Share share, bool create, TpsFile** file) {
  return OpenFileRegistry::Instance().AcquireFile(full_name, access, share, create, file);
}
inline Status ReleaseFile(TpsFile* file) { return OpenFileRegistry::Instance().ReleaseFile(file); }

}  // namespace tabulon::tps
