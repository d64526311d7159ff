/*
 * Hands out shared TpsFile pointers and counts their uses in one list. Each successful AcquireFile
 * needs one ReleaseFile; the last release destroys the file object, so the pointer must not be
 * used afterwards.
 */
#include "tps/registry.h"

#include <strings.h>

namespace tabulon::tps {

OpenFileRegistry& OpenFileRegistry::Instance() {
  static OpenFileRegistry registry;
  return registry;
}

Status OpenFileRegistry::AcquireFile(const std::string& full_name, platform::Access access,
                                     platform::Share share, bool create, TpsFile** file) {
  *file = nullptr;
  for (Entry& e : entries_) {
    if (strcasecmp(e.name.c_str(), full_name.c_str()) == 0) {
      ++e.uses;
      *file = e.file.get();
      return Status::Ok();
    }
  }
  auto opened = std::make_unique<TpsFile>();
  TPS_RETURN_IF_ERROR(opened->Open(full_name, access, share, create));
  Status s = opened->BeginAccess();
  if (!s.ok()) {
    opened->Close();
    return s;
  }
  // Added only once both steps have succeeded, so a failed open leaves no entry. The file lives
  // behind a unique_ptr, so pointers already handed out survive growth of the list.
  entries_.push_back({full_name, 1, std::move(opened)});
  *file = entries_.back().file.get();
  return Status::Ok();
}

Status OpenFileRegistry::ReleaseFile(TpsFile* file) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->file.get() != file) continue;
    if (--it->uses > 0) return file->LeaveWriteMode();
    // The status is kept until the entry is gone, so a failed end of access still closes the file.
    Status s = file->EndAccess();
    file->Close();
    entries_.erase(it);
    return s;
  }
  return Status::Ok();
}

int OpenFileRegistry::UseCount(const TpsFile* file) const {
  for (const Entry& e : entries_) {
    if (e.file.get() == file) return e.uses;
  }
  return 0;
}

}  // namespace tabulon::tps
