/*
 * Maps the engine's integer statuses to contract codes and messages through one constant table.
 * StatusText and StatusCode only look things up, while MapStatus also writes to the shared
 * storage::Errors() state and can show a message box. A caller has to note the system's reason
 * there before calling MapStatus, because the mapping either appends that reason to the back-end
 * text or leaves it in place of the table's wording.
 */
#include "dbase/status.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/ui.h"
#include "storage/contract.h"

namespace tabulon::dbase {
namespace {

struct StatusEntry {
  EngineStatus status;
  const char* text;  // at most 37 characters
  int code;          // contract code
};

// Every failure status with its text and contract code.
constexpr StatusEntry kStatusTable[] = {
    {-201, "file write failure", 5},
    {-202, "file read failure", 5},
    {-203, "memory allocation error", 8},
    {-204, "file pointer reposition failed", 35},
    {-205, "file not found", 2},
    {-206, "file corrupted", 38},
    {-207, "bad user specified key expression", 47},
    {-208, "no handles available", 4},
    {-209, "no index pages loaded", 90},
    {-210, "index page was not loaded", 90},
    {-211, "file close failure", 90},
    {-212, "invalid command", 90},
    {-213, "invalid handle number", 90},
    {-214, "invalid filename", 45},
    {-215, "invalid date", 90},
    {-216, "invalid time", 90},
    {-217, "file not in memo format", 57},
    {-218, "invalid dBaseIII version", 36},
    {-219, "file header length error", 53},
    {-220, "last file change date in error", 53},
    {-221, "parameter address NULL", 90},
    {-222, "invalid key type", 47},
    {-223, "invalid key length", 47},
    {-224, "item length incorrect", 47},
    {-225, "invalid root page", 38},
    {-226, "bad maximum number of keys per page", 38},
    {-227, "invalid number of fields", 47},
    {-228, "field name invalid", 47},
    {-229, "bad field length", 47},
    {-230, "decimal places parameter invalid", 75},
    {-231, "invalid field type", 75},
    {-232, "invalid record length", 47},
    {-233, "bad data", 90},
    {-234, "memo soft line length invalid", 90},
    {-235, "MDX flag in DBF file invalid", 36},
    {-236, "file open for reading only", 5},
    {-237, "file locking violation", 32},
    {-238, "sharing buffer overflow", 332},
    {-239, "path not found", 3},
    {-240, "access to file denied", 5},
    {-241, "invalid access code", 5},
    {-242, "file must be locked first", 63},
    {-243, "diskette changed", 317},
    {-244, "bad minimum number of keys per page", 90},
    {-245, "some files remain open", 90},
    {-246, "could not open the file", 5},
    {-247, "flush to disk failure", 90},
    {-248, "invalid tag handle", 47},
    {-249, "invalid page size in blocks", 90},
    {-250, "invalid tag name", 46},
    {-251, "invalid page offset adder", 90},
    {-252, "inv. max number of tag table elements", 90},
    {-253, "bad tag table element length", 90},
    {-254, "invalid tag count", 90},
    {-255, "unknown key format switches", 90},
    {-256, "unknown switch error", 90},
    {-257, "tag in use", 90},
    {-258, "Windows GlobalLock error", 90},
    {-259, "Windows Task lookup Failed", 90},
    {-260, "internal lock buffer overflow", 90},
    {-261, "internal lock buffer underflow", 90},
    {-262, "file shorter than its header says", 36},
    {-279, "", 32},
};

// Scans the table linearly and returns a pointer into constant storage, so the result stays valid.
// Null means the status has no entry, as with kSeekFailure (-280), and callers have to handle
// that.
const StatusEntry* Find(EngineStatus status) {
  for (const StatusEntry& e : kStatusTable) {
    if (e.status == status) return &e;
  }
  return nullptr;
}

}  // namespace

// An empty result is ambiguous: -279 is in the table with an empty text, and an unlisted status
// gives the same.
std::string_view StatusText(EngineStatus status) {
  const StatusEntry* e = Find(status);
  return e ? e->text : "";
}

int StatusCode(EngineStatus status) {
  // Warnings have to be caught before the positive test below: 207 becomes 0 here, while 33 falls
  // through and is returned as 33.
  if (status == kStatusOk || IsWarning(status)) return 0;
  if (status > 0) return status;
  const StatusEntry* e = Find(status);
  return e ? e->code : status;
}

// Success, warnings and positive codes leave here without touching the error state or showing a
// box. For a failure the order is: record the details, then show the message, then return the
// code.
int MapStatus(EngineStatus status, const StatusContext& context) {
  if (status >= 0) return StatusCode(status);
  const StatusEntry* e = Find(status);
  // A status without an entry, such as -280, comes back as its own number, with no details
  // recorded and no box even when ext_errors is on.
  if (e == nullptr) return status;
  if (e->code == storage::kFileSystemError) {
    // The system's reason behind the engine's words ("flush to disk failure:
    // Input/output error"), where the operation met one.
    std::string text = e->text;
    if (storage::Errors().reason_noted() && !storage::Errors().reason().empty())
      text += ": " + storage::Errors().reason();
    // For -233 this records "-233" and "bad data", plus the noted reason if there is one.
    storage::Errors().SetBackEnd(std::to_string(status), text);
  } else if (!storage::Errors().reason_noted() && e->text[0] != '\0') {
    // The engine's own words say more than the contract's code for it.
    storage::Errors().SetReason(e->text);
  }
  // The number shown is the engine status, not the contract code. The text is the engine's for a
  // file system error and the contract's for other codes; a system reason appended above is not
  // repeated here.
  if (context.ext_errors) {
    std::string_view text = e->code == storage::kFileSystemError ? std::string_view(e->text)
                                                                 : storage::ErrorText(e->code);
    std::string name = platform::BaseName(context.path);
    char message[512];
    // The text is a string_view and need not end in a null, hence the explicit length; snprintf
    // cuts a long message to the buffer.
    std::snprintf(message, sizeof message, "File %s, xBase Error (%d): %.*s", name.c_str(), status,
                  static_cast<int>(text.size()), text.data());
    platform::Answer answer = platform::CurrentUi().MessageBox(
        "Stop", message, platform::Icon::kError, platform::Buttons::kAbortIgnore);
    // _Exit runs no destructors or atexit handlers, so open tables are not closed on this path.
    if (answer == platform::Answer::kAbort) std::_Exit(EXIT_FAILURE);
  }
  return e->code;
}

}  // namespace tabulon::dbase
