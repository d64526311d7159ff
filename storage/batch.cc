#include "storage/batch.h"

#include <cstdlib>
#include <string_view>

namespace tabulon::storage {

bool CommitEachRecord() {
  const char* value = std::getenv("TABULON_COMMIT");
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "record" || v == "RECORD" || v == "Record";
}

}  // namespace tabulon::storage
