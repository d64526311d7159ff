// Engine statuses of the dBase IV engine and how they become the codes of the
// storage contract.
//
// Every engine operation (DbfFile, DbtFile, the field and memo bindings)
// returns an EngineStatus and throws nothing:
//   0            success
//   201 .. 214   warnings; they count as success
//   -201 and below failures, each with a fixed text (StatusText) and the
//                contract code it maps to (StatusCode)
// The driver turns a status into a contract code in one place, MapStatus.
#pragma once

#include <string>
#include <string_view>

namespace tabulon::dbase {

using EngineStatus = int;

// Success and warnings.
inline constexpr EngineStatus kStatusOk = 0;
inline constexpr EngineStatus kWarnDeleted = 201;         // the record read is deleted
inline constexpr EngineStatus kWarnTruncated = 205;       // a text was cut to the field's width
inline constexpr EngineStatus kWarnFileSize = 207;        // file size does not match the header
inline constexpr EngineStatus kWarnNothingToWrite = 208;  // write-back of a write-through file
inline constexpr EngineStatus kWarnBlankField = 212;      // the field read is all spaces

// Failures the engine produces (the full list with texts is in status.cc).
inline constexpr EngineStatus kWriteFailure = -201;
inline constexpr EngineStatus kReadFailure = -202;
inline constexpr EngineStatus kNoMemory = -203;
inline constexpr EngineStatus kBadRecordNumber = -204;  // "file pointer reposition failed"
inline constexpr EngineStatus kFileNotFound = -205;
inline constexpr EngineStatus kNoHandles = -208;
inline constexpr EngineStatus kInvalidFilename = -214;
inline constexpr EngineStatus kNotMemoFile = -217;
inline constexpr EngineStatus kBadVersion = -218;
inline constexpr EngineStatus kBadFieldCount = -227;
inline constexpr EngineStatus kBadFieldName = -228;
inline constexpr EngineStatus kBadFieldLength = -229;
inline constexpr EngineStatus kBadDecimals = -230;
inline constexpr EngineStatus kBadFieldType = -231;
inline constexpr EngineStatus kBadRecordLength = -232;
inline constexpr EngineStatus kBadData = -233;
inline constexpr EngineStatus kBadMdxFlag = -235;
inline constexpr EngineStatus kReadOnly = -236;
inline constexpr EngineStatus kLockViolation = -237;
inline constexpr EngineStatus kPathNotFound = -239;
inline constexpr EngineStatus kAccessDenied = -240;
inline constexpr EngineStatus kBadAccessCode = -241;
inline constexpr EngineStatus kMustLockFirst = -242;
inline constexpr EngineStatus kCannotCreate = -246;
inline constexpr EngineStatus kFlushFailure = -247;
inline constexpr EngineStatus kBadBlockSize = -249;
inline constexpr EngineStatus kLockTableFull = -260;
inline constexpr EngineStatus kLockRefused = -279;  // another process holds the range
inline constexpr EngineStatus kSeekFailure = -280;
// The file ends before the header, descriptors or records its header
// announces: damaged, not refused.
inline constexpr EngineStatus kShortFile = -262;

inline bool IsFailure(EngineStatus s) { return s < 0; }
inline bool IsWarning(EngineStatus s) { return s >= 201 && s <= 214; }

// The fixed text of a failure status, "" when it has none.
std::string_view StatusText(EngineStatus status);
// The contract code of a status: 0 for success and warnings; a failure's
// code from the status table, or its own number when it has no entry; any
// other positive code unchanged. Sets nothing.
int StatusCode(EngineStatus status);

// What MapStatus needs to know of the table a status concerns.
struct StatusContext {
  std::string_view path;    // full path of the table's file ("" when none)
  bool ext_errors = false;  // the table asked for the extended message
};

// The contract code of a status (StatusCode). A failure that maps to 90 also
// sets the error state's back-end code (the status in decimal, e.g. "-233")
// and back-end text (its text). With EXTERRORS on, a failure is shown in the
// "Stop" message box; choosing "&Abort" ends the program at once.
int MapStatus(EngineStatus status, const StatusContext& context);

}  // namespace tabulon::dbase
