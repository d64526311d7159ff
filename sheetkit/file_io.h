// Whole-file reads and writes for loading and saving workbooks.
#pragma once

#include <cstdint>
#include <vector>

#include "sheetkit/status.h"

namespace sheetkit {

// Files above this size are refused (a BIFF8 workbook stream cannot
// address more than 4 GiB, and whole workbooks are held in memory).
constexpr uint64_t kMaxFileSize = uint64_t(2) << 30;

Error ReadWholeFile(const char* path, std::vector<uint8_t>* out);
// Writes bytes to a temporary file beside path and renames it over path.
Error WriteWholeFile(const char* path, const std::vector<uint8_t>& bytes);

// The error of the last failed _OLE_loadStorage (kOk after a success).
Error LastLoadError();

}  // namespace sheetkit
