// The storage contract: how the application declares a table and what every
// storage kind (text lines, ODBC, TopSpeed, dBase IV) must do with it.
//
// The application calls the operations on a Table. The common layer (table.cc)
// checks the table's state, calls the kind's FileDriver, updates the state and
// posts the outcome into the process-wide ErrorState, which the caller reads
// right after the operation. Nothing here throws.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon::storage {

// Field types with their codes.
enum class FieldType : uint8_t {
  kByte = 1,      // 1 byte, unsigned
  kShort = 2,     // 2 bytes, signed, little-endian
  kUShort = 3,    // 2 bytes, unsigned, little-endian
  kDate = 4,      // 4 bytes: day, month, year (16 bits)
  kTime = 5,      // 4 bytes
  kLong = 6,      // 4 bytes, signed
  kULong = 7,     // 4 bytes, unsigned
  kSReal = 8,     // 4 bytes, IEEE single
  kReal = 9,      // 8 bytes, IEEE double
  kDecimal = 10,  // declared width
  kString = 18,   // declared width, space padded
  kCString = 19,  // declared width including the terminating zero
  kPString = 20,  // length byte then text
  kMemo = 21,     // kept outside the record
  kGroup = 22,    // sum of its members
};

// Width of a type that has a fixed one, 0 for the declared-width types.
uint32_t FixedWidth(FieldType type);

// One field of the record declaration. A field whose offset is below the end
// of the previous one overlays it and is not stored separately.
struct FieldDecl {
  std::string label;     // e.g. "TDAT:SHEET"
  std::string external;  // e.g. "SHEET=N(20.5)" or "Sheet"; may be empty
  FieldType type;
  uint32_t offset;         // byte offset in the record buffer
  uint32_t width;          // bytes in the record buffer
  uint8_t digits = 0;      // kDecimal: digits
  uint8_t places = 0;      // kDecimal: places
  uint32_t group_end = 0;  // kGroup: offset just past its last member
};

// A memo kept apart from the fixed record. Its buffer is a byte area of
// max_size bytes, filled with blanks past the text.
struct MemoDecl {
  std::string label;     // e.g. "TDAT:OTHER"
  std::string external;  // may be empty
  uint32_t max_size;
  bool binary = false;
};

// Table attributes.
enum Attribute : uint32_t {
  kCreate = 1u << 0,   // the storage layer may create the table
  kOem = 1u << 1,      // texts are kept in the file in the OEM code page
  kEncrypt = 1u << 2,  // not used by the application
  kReclaim = 1u << 3,  // not used by the application
  kThread = 1u << 4,   // not used by the application
};

class FileDriver;

// One declared table, fixed when the program starts. The application owns the
// declaration, its record buffer and memo buffers for the whole run.
struct TableDeclaration {
  FileDriver* driver = nullptr;
  // The application's text variables holding the name and the owner (the
  // ODBC connect string). Trailing blanks are not part of the value.
  const std::string* name_source = nullptr;
  const std::string* owner_source = nullptr;
  std::string options;  // driver options, each introduced by "/"
  uint32_t attributes = 0;
  std::vector<FieldDecl> fields;
  std::vector<MemoDecl> memos;
  std::vector<uint8_t> record;                  // record buffer
  std::vector<std::vector<uint8_t>> memo_data;  // one buffer per memo, max_size bytes
  // Every byte of the record buffer from this offset on is a blank (space);
  // kBlankUnknown when nobody says. Whoever writes the buffer keeps it true:
  // the application after filling a record, a driver that honours it after
  // NEXT. A text record is 130000 bytes and mostly filling, so a driver may
  // leave the blank tail alone instead of filling or scanning it.
  static constexpr uint32_t kBlankUnknown = UINT32_MAX;
  uint32_t blank_from = kBlankUnknown;
  // The same for each memo buffer (an entry missing: unknown). A memo buffer
  // is 64 KB and mostly blank: a driver's NEXT blanks only what the memo
  // before used, the application trims only what the memo holds.
  std::vector<uint32_t> memo_blank_from;
  uint32_t memo_blank(size_t memo) const {
    return memo < memo_blank_from.size() ? memo_blank_from[memo] : kBlankUnknown;
  }
  void set_memo_blank(size_t memo, uint32_t from) {
    if (memo_blank_from.size() <= memo) memo_blank_from.resize(memo + 1, kBlankUnknown);
    memo_blank_from[memo] = from;
  }
  // Blanks memo buffer `memo` from `from` on, as far as it may hold text,
  // and records that it is blank from there.
  void BlankMemoFrom(size_t memo, size_t from) {
    std::vector<uint8_t>& buffer = memo_data[memo];
    const size_t end = std::min<size_t>(buffer.size(), memo_blank(memo));
    if (end > from)
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                buffer.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    set_memo_blank(memo, static_cast<uint32_t>(std::min(from, buffer.size())));
  }

  uint32_t record_length() const { return static_cast<uint32_t>(record.size()); }
};

// Open mode = access part + sharing part.
inline constexpr int kAccessMask = 0x0F;
inline constexpr int kShareMask = 0xF0;
inline constexpr int kReadOnly = 0;
inline constexpr int kWriteOnly = 1;
inline constexpr int kReadWrite = 2;
inline constexpr int kShareCompat = 0x00;
inline constexpr int kDenyAll = 0x10;
inline constexpr int kDenyWrite = 0x20;
inline constexpr int kDenyRead = 0x30;
inline constexpr int kDenyNone = 0x40;

// Error codes of the contract (texts in ErrorText).
enum Code : int {
  kOk = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kMemoryCorrupted = 7,
  kInsufficientMemory = 8,
  kEntryNotFound = 30,
  kFileLocked = 32,
  kRecordNotAvailable = 33,
  kRecordNotFound = 35,
  kInvalidDataFile = 36,
  kFileNotOpen = 37,
  kInvalidFilename = 45,
  kInvalidRecordDeclaration = 47,
  kFileAlreadyOpen = 52,
  kNoCreateAttribute = 54,
  kInvalidMemoFile = 57,
  kExclusiveAccessRequired = 63,
  kSharingViolation = 64,
  kMemoFileMissing = 73,
  kInvalidFieldTypeDescriptor = 75,
  kUnsupportedDataType = 79,
  kUnsupportedFunction = 80,
  kUnknownError = 81,
  kFileSystemError = 90,
  kNotPosted = -1,  // a driver's failure that is not posted
};

// GET_PROPERTY of a table read with NEXT: "1" when the last NEXT read the
// record but could not read its memos (their buffers then do not hold the
// record's texts), "" otherwise. Kinds without memos answer "".
inline constexpr int kMemosUnreadProperty = 29188;  // 7204h
// SET_PROPERTY of a text table: the least number of commas the first line of
// a whole record holds ("5" for content lines, "1" for sheets lines; 0, the
// default, when the lines have no form the driver may rely on).
inline constexpr int kTextRecordCommasProperty = 29189;  // 7205h
// GET_PROPERTY of a text table after its first append: what it found at the
// end of the file. "" nothing to say; "ended": a last line without its
// terminator that was a whole record (it may still have been cut inside a
// number or a text) got one; "cut": a record cut short there (a text still
// open, too few fields: what a stopped writer left) was cut away.
inline constexpr int kTextTailProperty = 29190;  // 7206h
// GET_PROPERTY of a text table read with NEXT: "1" when the latest line read
// to its end met the end of the file before its terminator (it may be cut
// short), "" otherwise.
inline constexpr int kTextUnterminatedProperty = 29191;  // 7207h

// The text of a code from the table of error texts, or "" when it has none.
// Codes up to 96 have entries; the error state shows a code without one as
// "Unknown Error Posted : " followed by the code.
std::string_view ErrorText(int code);
// The code for an operating-system error number met opening or creating a file:
// not found 2, directory missing or not a directory 3, too many files 4,
// refused, read-only or a directory 5, no memory 8, name not accepted 45;
// any other number is passed on unchanged. The number is noted as the error
// state's reason.
int CodeFromErrno(int err);

// Per-table state flags.
enum Flag : uint32_t {
  kOpen = 1u << 0,
  kWriteAccess = 1u << 1,
  kExclusive = 1u << 2,
  kSequenceStarted = 1u << 3,
  kCurrentRecord = 1u << 4,
  kStreaming = 1u << 5,
};

struct TableState {
  uint32_t flags = 0;
  int status = 0;  // open mode of the last successful OPEN, 0 while closed
};

class Table;

// The process-wide error state.
class ErrorState {
 public:
  int code() const { return code_; }
  const std::string& text() const { return text_; }                  // up to 80
  const std::string& backend_code() const { return backend_code_; }  // up to 81
  const std::string& backend_text() const { return backend_text_; }  // up to 2047
  const Table* failed_table() const { return failed_; }
  // The system's own reason for the failure ("Permission denied"), where
  // the operation met one that its code's text does not already say; "".
  const std::string& reason() const { return reason_; }
  // The system's error number when the last failure was a write that the
  // file system refused (no space, quota, I/O error, read-only file system
  // ...), 0 otherwise. Such a failure is no lock held by another process:
  // trying again does not help.
  int system_error() const { return system_error_; }

  // Drivers report a back-end failure by setting these, then returning 90.
  void SetBackEnd(std::string_view code, std::string_view text);
  // A write the file system refused with err: the back-end code becomes err
  // in decimal and the back-end text the system's reason ("No space left on
  // device"), kept with whatever code the driver then answers.
  void SetSystemRefusal(int err);
  // Drivers note the system's error number, or their own words, behind the
  // code they return (CodeFromErrno does it for them).
  void SetReason(int err);
  void SetReason(std::string_view text);
  bool reason_noted() const { return reason_set_; }  // during this operation

  // Used by the common layer: Clear resets everything; BeginOperation forgets
  // a back-end detail left over from an earlier operation; Post sets the code,
  // its text and the failed table, keeping the back-end detail that the
  // driver set during this operation (for code 90, with a system refusal, or
  // a detail given with another code) and blanking it otherwise (code 90
  // without a text gets "File System Error : " and the back-end code).
  void Clear();
  void BeginOperation() {
    backend_set_ = reason_set_ = false;
    refusal_ = 0;
  }
  void Post(int code, const Table* table);

 private:
  int code_ = 0;
  std::string text_, backend_code_, backend_text_, reason_;
  int reason_errno_ = 0;
  const Table* failed_ = nullptr;
  bool backend_set_ = false;
  bool reason_set_ = false;
  int system_error_ = 0;
  int refusal_ = 0;  // set during this operation by SetSystemRefusal
};

ErrorState& Errors();

// A driver's working state for one declared table: created by the table's
// first operation other than CLOSE, kept until the program ends. Drivers
// derive from it.
struct TableWork {
  virtual ~TableWork() = default;
  std::string name;                 // without trailing blanks
  std::string owner;                // without trailing blanks
  std::string options;              // without trailing blanks
  bool name_from_property = false;  // a property set the name; keep it
};

// What a storage kind implements. Each method returns 0, a positive code or
// kNotPosted. The common layer has already checked the state. Operations a
// kind does not provide keep the default, which gives 80.
class FileDriver {
 public:
  virtual ~FileDriver() = default;
  virtual const char* Name() const = 0;  // "ASCII", "ODBC", "TOPSPEED", "dBase4"

  // Builds the working state from the declaration (step 1): 0, or 47, 75, 79, 8.
  virtual int MakeWork(const TableDeclaration& decl, std::unique_ptr<TableWork>* work) = 0;

  virtual int Open(TableDeclaration& decl, TableWork& work, int mode) = 0;
  virtual int Create(TableDeclaration& decl, TableWork& work) = 0;
  // CREATE of a table that was found missing: a table that another process
  // created meanwhile is kept (and 0 answered), never replaced. Kinds whose
  // CREATE cannot tell keep the plain one.
  virtual int CreateMissing(TableDeclaration& decl, TableWork& work) { return Create(decl, work); }
  virtual int Close(TableDeclaration& decl, TableWork& work) = 0;
  virtual int Add(TableDeclaration& decl, TableWork& work) = 0;
  virtual int Append(TableDeclaration& decl, TableWork& work) { return Add(decl, work); }
  virtual int Stream(TableDeclaration& decl, TableWork& work) { return kUnsupportedFunction; }
  virtual int Flush(TableDeclaration& decl, TableWork& work) { return kUnsupportedFunction; }
  virtual int SetFile(TableDeclaration& decl, TableWork& work) = 0;
  virtual int Next(TableDeclaration& decl, TableWork& work) = 0;
  virtual int Put(TableDeclaration& decl, TableWork& work) { return kUnsupportedFunction; }
  // True when NEXT keeps TableDeclaration::memo_blank_from true; for any
  // other driver the common layer forgets it after each NEXT.
  virtual bool KeepsMemoBlanks() const { return false; }
  virtual int Records(TableDeclaration& decl, TableWork& work, int32_t* count) {
    return kUnsupportedFunction;
  }
  // Unknown properties: a set is ignored (0), a get gives "" (0).
  virtual int SetProperty(TableDeclaration& decl, TableWork& work, int property, int index,
                          std::string_view value) {
    return 0;
  }
  virtual int GetProperty(TableDeclaration& decl, TableWork& work, int property, int index,
                          std::string* value) {
    value->clear();
    return 0;
  }
};

// A declared table with the common layer around its driver.
class Table {
 public:
  explicit Table(TableDeclaration* decl) : decl_(decl) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void Open(int mode);
  void Create();
  // CREATE for a table that OPEN found missing (code 2): it leaves a table
  // that exists by now as it is.
  void CreateMissing();
  void Close();
  void Add();
  void Append();
  void Stream();
  void Flush();
  void SetFile();
  void Next();
  void Put();
  int32_t Records();
  void SetProperty(int property, int index, std::string_view value);
  std::string GetProperty(int property, int index);

  int status() const { return state_.status; }
  const TableState& state() const { return state_; }
  TableDeclaration& decl() { return *decl_; }
  const TableDeclaration& decl() const { return *decl_; }
  uint8_t* record() { return decl_->record.data(); }

 private:
  enum class Op : int;
  // Steps before the driver call: working state, fresh name, state check.
  // False when the driver must not be called; *code then tells the outcome
  // (kNotPosted for an operation that does nothing).
  bool Prepare(Op op, int* code);
  // Steps after it: flags, status, clearing or posting the error.
  void Finish(Op op, int code, int mode = 0);
  // Prepare, the driver call, Finish (defined and used in table.cc only).
  // Returns the operation's outcome code.
  template <class Call>
  int Run(Op op, int mode, Call&& call);

  TableDeclaration* decl_;
  TableState state_;
  std::unique_ptr<TableWork> work_;
  int last_code_ = 0;
};

}  // namespace tabulon::storage
