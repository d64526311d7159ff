// 8-bit texts of BIFF5/BIFF7 workbooks, in the code page the workbook's
// CODEPAGE record names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sheetkit/model.h"

namespace sheetkit {

// Adds the 8-bit text bytes[0, n) in codepage to pool; returns its id.
uint32_t AddEightBitText(TextPool* pool, const uint8_t* bytes, size_t n, uint16_t codepage);
// A text in codepage, for writing a BIFF5 workbook: a character the code
// page lacks becomes '?' and sets *lost.
std::string EightBitText(std::u16string_view text, uint16_t codepage, bool* lost);

}  // namespace sheetkit
