// The common layer: every operation on a declared table runs through Prepare
// (working state, name, state check), the driver, and Finish (flags, status,
// error state).
#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "storage/contract.h"

namespace tabulon::storage {

// Width in bytes; 0 means the type has no width listed here.
uint32_t FixedWidth(FieldType type) {
  switch (type) {
    case FieldType::kByte:
      return 1;
    case FieldType::kShort:
    case FieldType::kUShort:
      return 2;
    case FieldType::kDate:
    case FieldType::kTime:
    case FieldType::kLong:
    case FieldType::kULong:
    case FieldType::kSReal:
      return 4;
    case FieldType::kReal:
      return 8;
    default:
      return 0;
  }
}

namespace {

struct TextEntry {
  int code;
  const char* text;
};

constexpr TextEntry kTexts[] = {
    {2, "File Not Found"},
    {3, "Path Not Found"},
    {4, "Too Many Open Files"},
    {5, "Access Denied"},
    {7, "Memory Corrupted"},
    {8, "Insufficient Memory"},
    {30, "Entry Not Found"},
    {32, "File Is Already Locked"},
    {33, "Record Not Available"},
    {35, "Record Not Found"},
    {36, "Invalid Data File"},
    {37, "File Not Open"},
    {38, "Invalid Key File"},
    {40, "Creates Duplicate Key"},
    {43, "Record Is Already Held"},
    {45, "Invalid Filename"},
    {46, "Key File Must Be Rebuilt"},
    {47, "Invalid Record Declaration"},
    {48, "Unable To Log Transaction"},
    {52, "File Already Open"},
    {53, "Invalid Corvid File"},
    {54, "No Create Attribute"},
    {55, "File Must Be Shared"},
    {56, "LOGOUT Already Active"},
    {57, "Invalid Memo File"},
    {63, "Exclusive Access Required"},
    {64, "Sharing Violation"},
    {65, "Unable To ROLLBACK Transaction"},
    {73, "Memo File Missing"},
    {75, "Invalid Field Type Descriptor"},
    {76, "Invalid Index String"},
    {77, "Unable To Access Index"},
    {78, "Invalid Number Of Parameters "},
    {79, "Unsupported Data Type In File"},
    {80, "Unsupported File Driver Function"},
    {81, "Unknown Error Posted"},
    {88, "Invalid Key Length"},
    {89, "Record Changed By Another Station"},
    {90, "File System Error"},
    {91, "LOGOUT Not Active"},
    {92, "BUILD In Progress"},
    {93, "BUILD Cancelled"},
    {95, "Server Not Found"},
    {96, "Remote Object Not Found"},
};

constexpr size_t kTextWidth = 79;
constexpr size_t kBackEndCodeWidth = 81;
// A back end's message is kept whole up to this: a server's account of a
// lost connection runs to several hundred characters.
constexpr size_t kBackEndTextWidth = 2047;

std::string_view Cut(std::string_view s, size_t width) {
  return s.size() > width ? s.substr(0, width) : s;
}

std::string_view LeadingSpacesDropped(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// A null source counts as empty. Only spaces are trimmed, not tabs, and a text of spaces alone
// becomes empty, which Prepare refuses as a name for OPEN.
std::string WithoutTrailingBlanks(const std::string* source) {
  if (source == nullptr) return std::string();
  size_t end = source->find_last_not_of(' ');
  return end == std::string::npos ? std::string() : source->substr(0, end + 1);
}

}  // namespace

// An empty result tells Post that the code has no text of its own.
std::string_view ErrorText(int code) {
  for (const TextEntry& e : kTexts) {
    if (e.code == code) return e.text;
  }
  return std::string_view();
}

int CodeFromErrno(int err) {
  if (err != 0) Errors().SetReason(err);
  switch (err) {
    case 0:
      return kOk;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kAccessDenied;
    case EAGAIN:  // a lock that another process holds
      Errors().SetReason("another process holds a lock on the file");
      return kFileLocked;
    case ENOMEM:
      return kInsufficientMemory;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
      return kInvalidFilename;
    default:
      return err;
  }
}

// ---------------------------------------------------------------------------
// The error state.

ErrorState& Errors() {
  // One state shared by all tables. It is never deleted, so it can still be used while static
  // objects are being destroyed.
  static ErrorState* errors = new ErrorState;
  return *errors;
}

void ErrorState::SetBackEnd(std::string_view code, std::string_view text) {
  backend_code_ = std::string(Cut(code, kBackEndCodeWidth));
  backend_text_ = std::string(Cut(text, kBackEndTextWidth));
  // Tells the next Post that this detail belongs to its failure; Post resets the mark, so the
  // detail serves one failure only.
  backend_set_ = true;
}

void ErrorState::SetReason(int err) {
  // The number is kept beside the text so that Post can recognize a reason that merely repeats the
  // code's own text.
  reason_errno_ = err;
  reason_ = platform::SystemErrorText(err);
  reason_set_ = true;
}

void ErrorState::SetReason(std::string_view text) {
  // With 0 the reason matches no errno in Post, so it is not dropped as a repetition.
  reason_errno_ = 0;
  reason_ = std::string(Cut(text, kBackEndTextWidth));
  reason_set_ = true;
}

void ErrorState::SetSystemRefusal(int err) {
  // The refusal also fills the back-end detail. Post later moves refusal_ into system_error_,
  // which makes the number part of the posted error.
  SetBackEnd(std::to_string(err), std::strerror(err));
  refusal_ = err;
}

// Drops the posted error and also details noted but not yet posted, so nothing from a successful
// operation reaches a later failure.
void ErrorState::Clear() {
  system_error_ = refusal_ = 0;
  code_ = 0;
  reason_.clear();
  reason_errno_ = 0;
  reason_set_ = false;
  text_.clear();
  backend_code_.clear();
  backend_text_.clear();
  failed_ = nullptr;
  backend_set_ = false;
}

void ErrorState::Post(int code, const Table* table) {
  code_ = code;
  std::string_view entry = ErrorText(code);
  if (entry.empty()) {
    text_ = std::string(ErrorText(kUnknownError)) + " : " + std::to_string(code);
  } else {
    text_ = std::string(LeadingSpacesDropped(entry));
  }
  text_ = std::string(Cut(text_, kTextWidth));
  if (code == kFileSystemError) {
    // Without a detail from the driver, the stale code of an earlier failure must go. If the
    // driver gave a code but no text, the text is built from both: "HY000" gives the text of
    // kFileSystemError followed by " : HY000".
    if (!backend_set_) backend_code_.clear();
    if (!backend_set_ || backend_text_.empty()) {
      backend_text_ = std::string(ErrorText(kFileSystemError)) + " : " + backend_code_;
      backend_text_ = std::string(Cut(backend_text_, kBackEndTextWidth));
    }
  } else if (!backend_set_ && refusal_ == 0) {
    // Another code keeps a detail only when the driver gave one with it (the
    // ODBC state of a missing table, the name of a missing column, the file
    // system's reason for a refused write).
    backend_code_.clear();
    backend_text_.clear();
  }
  // Handed over and reset, so a later Post without a new refusal reports 0 here.
  system_error_ = refusal_;
  refusal_ = 0;
  backend_set_ = false;
  // A reason noted during this operation stays with a failure, unless the
  // code's own text already says it.
  const bool says_it =
      (code == kFileNotFound && reason_errno_ == ENOENT) ||
      (code == kPathNotFound && (reason_errno_ == ENOENT || reason_errno_ == ENOTDIR));
  if (code == 0 || !reason_set_ || says_it) {
    reason_.clear();
    reason_errno_ = 0;
  }
  // The text stays readable, but the next Post drops it unless a new reason is noted before then.
  reason_set_ = false;
  failed_ = table;
}

// ---------------------------------------------------------------------------
// The state table.

enum class Table::Op : int {
  // The values index kRules through RuleOf, so a new operation must go in at the same place in
  // both lists.
  kOpen,
  kCreate,
  kClose,
  kAdd,
  kAppend,
  kStream,
  kFlush,
  kSetFile,
  kNext,
  kPut,
  kRecords,
  kSetProperty,
  kGetProperty,
};

namespace {

// What one operation demands and changes. CheckState reads the first two masks before the driver
// runs: every bit of needs must be set, while one bit of refused is enough to stop it. Finish
// applies the others according to the result.
struct Rule {
  uint32_t needs;
  uint32_t refused;
  uint32_t sets;    // on success (OPEN adds what the mode says)
  uint32_t clears;  // on success
  // Run applies this as well when Prepare refuses the operation. After a failed NEXT, for
  // instance, kSequenceStarted is gone, and further NEXT calls give kRecordNotAvailable until
  // SetFile succeeds.
  uint32_t clears_on_failure;
  // False for RECORDSfile and GET_PROPERTY, so a successful query leaves an earlier error
  // readable; a failing one still posts its own.
  bool clears_errors;
  bool whole_file;  // takes the name afresh while the table is closed
};

// The flags CLOSE takes away. A new state flag belongs here too, or it would survive the close.
constexpr uint32_t kAll =
    kOpen | kWriteAccess | kExclusive | kSequenceStarted | kCurrentRecord | kStreaming;

// One row per operation, in the order of Table::Op.
constexpr Rule kRules[] = {
    /* OPEN         */ {0, kOpen, kOpen, 0, 0, true, true},
    /* CREATE       */ {0, kOpen, 0, 0, 0, true, true},
    // A CLOSE that fails (lines that could not be written back) still
    // leaves the table closed: the driver has let go of its file.
    /* CLOSE        */ {kOpen, 0, 0, kAll, kAll, true, false},
    /* ADD          */ {kOpen | kWriteAccess, 0, kCurrentRecord, 0, 0, true, false},
    /* APPEND       */ {kOpen | kWriteAccess, 0, 0, 0, 0, true, false},
    /* STREAM       */ {kOpen, kStreaming, kStreaming, 0, 0, true, false},
    /* FLUSH        */ {kOpen, 0, 0, kStreaming, 0, true, false},
    /* SETfile      */ {kOpen, 0, kSequenceStarted, 0, kSequenceStarted, true, false},
    /* NEXT         */
    {kOpen | kSequenceStarted, 0, kCurrentRecord, 0, kSequenceStarted | kCurrentRecord, true,
     false},
    /* PUT          */ {kOpen | kCurrentRecord | kWriteAccess, 0, 0, 0, 0, true, false},
    /* RECORDSfile  */ {kOpen, 0, 0, 0, 0, false, true},
    /* SET_PROPERTY */ {0, 0, 0, 0, 0, true, true},
    /* GET_PROPERTY */ {0, 0, 0, 0, 0, false, true},
};

const Rule& RuleOf(int op) { return kRules[op]; }

// The code the state check gives, 0 when the operation may run, or
// kNotPosted when a refused Streaming makes it do nothing.
int CheckState(const Rule& rule, uint32_t flags) {
  // The order of the tests picks the code when several flags are missing. A closed table gives
  // kFileNotOpen whatever else it lacks, and PUT on a read-only table without a current record
  // gives kRecordNotAvailable.
  uint32_t missing = rule.needs & ~flags;
  if (missing & kOpen) return kFileNotOpen;
  if (missing & (kSequenceStarted | kCurrentRecord)) return kRecordNotAvailable;
  if (missing & kExclusive) return kExclusiveAccessRequired;
  if (missing & kWriteAccess) return kAccessDenied;
  uint32_t refused = rule.refused & flags;
  if (refused & kOpen) return kFileAlreadyOpen;
  if (refused & kStreaming) return kNotPosted;
  return 0;
}

}  // namespace

// True means the driver may run, with work_ set. False comes with the code to report, or with 0
// when there is nothing to do.
bool Table::Prepare(Op op, int* code) {
  *code = 0;
  const Rule& rule = RuleOf(static_cast<int>(op));
  FileDriver* driver = decl_->driver;
  Errors().BeginOperation();
  if (op == Op::kClose && !work_) {
    // Nothing was ever done with this table: nothing to close.
    state_ = TableState();
    Errors().Clear();
    last_code_ = 0;
    return false;
  }
  // Tested after the CLOSE case above, so closing an untouched table succeeds even without a
  // driver.
  if (driver == nullptr) {
    *code = kUnsupportedFunction;
    return false;
  }
  // A declaration refused with 47 gets a new working state: the record or the
  // file may have changed since. An open table keeps its state (and file).
  if (work_ && last_code_ == kInvalidRecordDeclaration && !(state_.flags & kOpen)) work_.reset();
  if (!work_) {
    std::unique_ptr<TableWork> work;
    int rc = driver->MakeWork(*decl_, &work);
    // A driver that reports success without a working state is treated as out of memory, since the
    // lines below dereference it.
    if (rc == 0 && !work) rc = kInsufficientMemory;
    if (rc != 0) {
      *code = rc;
      return false;
    }
    // Stored only after success, so a failed MakeWork is tried again by the next operation.
    work_ = std::move(work);
    work_->name = WithoutTrailingBlanks(decl_->name_source);
    work_->owner = WithoutTrailingBlanks(decl_->owner_source);
    work_->options = WithoutTrailingBlanks(&decl_->options);
  } else if (rule.whole_file && !(state_.flags & kOpen)) {
    // A name set through a property wins over the declared source; owner and options are read
    // afresh in either case.
    if (!work_->name_from_property) work_->name = WithoutTrailingBlanks(decl_->name_source);
    work_->owner = WithoutTrailingBlanks(decl_->owner_source);
    work_->options = WithoutTrailingBlanks(&decl_->options);
  }
  *code = CheckState(rule, state_.flags);
  if (*code != 0) return false;
  // Comes after the state check, so OPEN on an open table reports kFileAlreadyOpen even when its
  // name is empty.
  if (op == Op::kOpen && work_->name.empty()) {
    *code = kInvalidFilename;
    return false;
  }
  if (op == Op::kCreate && !(decl_->attributes & kCreate)) {
    *code = kNoCreateAttribute;
    return false;
  }
  return true;
}

// Applies the outcome of a driver call to the flags, the status and the error state. Only OPEN
// uses mode.
void Table::Finish(Op op, int code, int mode) {
  const Rule& rule = RuleOf(static_cast<int>(op));
  last_code_ = code;
  if (code == 0) {
    uint32_t sets = rule.sets;
    if (op == Op::kOpen) {
      // Nonzero access bits grant writing; without them ADD, APPEND and PUT are later refused with
      // kAccessDenied.
      if ((mode & kAccessMask) != 0) sets |= kWriteAccess;
      int share = mode & kShareMask;
      if (share == kDenyAll || share == kDenyWrite || share == kDenyRead) sets |= kExclusive;
      state_.status = mode;
    }
    // Clears are applied after sets, so a bit named in both would end up cleared.
    state_.flags = (state_.flags | sets) & ~rule.clears;
    if (op == Op::kClose) state_.status = 0;
    if (rule.clears_errors) Errors().Clear();
    return;
  }
  state_.flags &= ~rule.clears_on_failure;
  // Reset on failure too, matching the flags, because the table counts as closed either way.
  if (op == Op::kClose) state_.status = 0;
  // kNotPosted leaves the error state as it was.
  if (code != kNotPosted) Errors().Post(code, this);
}

// The one path for all operations. The call gets the driver and the working state and returns a
// code, 0 for success.
template <class Call>
int Table::Run(Op op, int mode, Call&& call) {
  int code;
  if (!Prepare(op, &code)) {
    // Does the failure half of Finish for an operation that never reached the driver. Recording
    // last_code_ matters: Prepare looks there for kInvalidRecordDeclaration to decide on a new
    // working state.
    if (code != 0 && code != kNotPosted) {
      last_code_ = code;
      state_.flags &= ~RuleOf(static_cast<int>(op)).clears_on_failure;
      Errors().Post(code, this);
    }
    return code;
  }
  code = call(*decl_->driver, *work_);
  Finish(op, code, mode);
  return code;
}

void Table::Open(int mode) {
  // The mode goes to the driver and also to Finish, which derives the write and exclusive flags
  // from it.
  Run(Op::kOpen, mode, [&](FileDriver& d, TableWork& w) { return d.Open(*decl_, w, mode); });
}
void Table::Create() {
  Run(Op::kCreate, 0, [&](FileDriver& d, TableWork& w) { return d.Create(*decl_, w); });
}
void Table::CreateMissing() {
  // Shares the rule of CREATE, so it too needs a closed table and the kCreate attribute.
  Run(Op::kCreate, 0, [&](FileDriver& d, TableWork& w) { return d.CreateMissing(*decl_, w); });
}
void Table::Close() {
  Run(Op::kClose, 0, [&](FileDriver& d, TableWork& w) { return d.Close(*decl_, w); });
}
void Table::Add() {
  Run(Op::kAdd, 0, [&](FileDriver& d, TableWork& w) { return d.Add(*decl_, w); });
}
void Table::Append() {
  Run(Op::kAppend, 0, [&](FileDriver& d, TableWork& w) { return d.Append(*decl_, w); });
}
void Table::Stream() {
  // While kStreaming is set, another call returns before reaching the driver; a successful FLUSH
  // or a CLOSE ends that.
  Run(Op::kStream, 0, [&](FileDriver& d, TableWork& w) { return d.Stream(*decl_, w); });
}
void Table::Flush() {
  Run(Op::kFlush, 0, [&](FileDriver& d, TableWork& w) { return d.Flush(*decl_, w); });
}
void Table::SetFile() {
  Run(Op::kSetFile, 0, [&](FileDriver& d, TableWork& w) { return d.SetFile(*decl_, w); });
}
void Table::Next() {
  Run(Op::kNext, 0, [&](FileDriver& d, TableWork& w) {
    // The result is held back so that the memo blanks are dealt with after a failed read as well.
    const int rc = d.Next(*decl_, w);
    // A driver that does not keep the memo blanks leaves nothing known.
    if (!d.KeepsMemoBlanks()) decl_->memo_blank_from.clear();
    return rc;
  });
}
void Table::Put() {
  Run(Op::kPut, 0, [&](FileDriver& d, TableWork& w) { return d.Put(*decl_, w); });
}

int32_t Table::Records() {
  int32_t count = 0;
  int rc = Run(Op::kRecords, 0,
               [&](FileDriver& d, TableWork& w) { return d.Records(*decl_, w, &count); });
  // A failure also gives 0, so only the error state tells it from an empty table.
  return rc == 0 ? count : 0;
}

void Table::SetProperty(int property, int index, std::string_view value) {
  // The rule needs no flag, so this works on closed tables too, where Prepare first reads the
  // declaration's texts again.
  Run(Op::kSetProperty, 0, [&](FileDriver& d, TableWork& w) {
    return d.SetProperty(*decl_, w, property, index, value);
  });
}

std::string Table::GetProperty(int property, int index) {
  std::string value;
  int rc = Run(Op::kGetProperty, 0, [&](FileDriver& d, TableWork& w) {
    return d.GetProperty(*decl_, w, property, index, &value);
  });
  // Drops whatever the driver wrote before failing, so a failure reads as an empty text.
  if (rc != 0) value.clear();
  return value;
}

}  // namespace tabulon::storage
