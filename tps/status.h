// The result of every TopSpeed engine step. Nothing in tps/ throws.
//
// A Status is one of:
//   ok                       the step succeeded;
//   Check(n)                 internal consistency check number n failed (a
//                            damaged file or a broken invariant); the driver
//                            posts it as code 90 with back-end code n and the
//                            text "Possible data corruption in file";
//   Code(c)                  a code of the storage contract (2, 5, 36, 47 ...);
//   Os(err)                  an operating-system error number, turned into a
//                            contract code by the driver;
//   Refused(err)             a write or flush the file system refused with
//                            errno err (no space, I/O error ...): 5 for a
//                            write that stored fewer bytes than asked
//                            (ENOSPC), else the code of err, posted with the
//                            system's reason as back-end text.
//
// Only the driver turns a Status into the contract's error state (see
// tps_driver.cc); every other layer passes it upwards unchanged.
#pragma once

#include <cstdint>

namespace tabulon::tps {

class [[nodiscard]] Status {
 public:
  enum class Kind : uint8_t { kOk, kCode, kCheck, kOs, kRefused };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status Check(int number) { return Status(Kind::kCheck, number); }
  static Status Code(int code) { return code == 0 ? Status() : Status(Kind::kCode, code); }
  static Status Os(int err) { return err == 0 ? Status() : Status(Kind::kOs, err); }
  static Status Refused(int err) { return err == 0 ? Status() : Status(Kind::kRefused, err); }

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  bool is_check() const { return kind_ == Kind::kCheck; }
  // The number of the failed check (Check), the contract code (Code) or the
  // errno value (Os, Refused); 0 when ok.
  int value() const { return value_; }
  int check() const { return kind_ == Kind::kCheck ? value_ : 0; }

  bool operator==(const Status& other) const = default;

 private:
  Status(Kind kind, int value) : kind_(kind), value_(value) {}

  Kind kind_ = Kind::kOk;
  int value_ = 0;
};

// Propagates a failed Status to the caller.
#define TPS_RETURN_IF_ERROR(expr)            \
  do {                                       \
    ::tabulon::tps::Status _st = (expr);     \
    if (!_st.ok()) return _st;               \
  } while (0)

// Numbers of the internal checks, one name per place that can fail.
namespace check {
inline constexpr int kLiteralTooLong = 522;        // packed literal beyond the body
inline constexpr int kRepeatTooLong = 530;         // packed repeat beyond the body
inline constexpr int kDuplicateKey = 706;          // two records with one key
inline constexpr int kDeleteMissing = 780;         // record to delete not in its page
inline constexpr int kRecordTooLong = 824;         // record longer than 15093 bytes
inline constexpr int kNumberOutsideWrite = 1163;   // number issued outside WriteMode
inline constexpr int kCounterExhausted = 1173;     // number counter reached 0xFE000000
inline constexpr int kPageSizeRegion = 1477;       // page size does not fit its region
inline constexpr int kRecordsEnd = 1602;           // records do not end at unpacked size
inline constexpr int kPageOverEstimate = 1659;     // page larger than its estimate
inline constexpr int kPageTooLarge = 1678;         // page larger than 15104 bytes
inline constexpr int kPageOutsideRegions = 1735;   // page number outside every region
inline constexpr int kReadNot64 = 2272;            // read not a multiple of 64 bytes
inline constexpr int kWriteNot64 = 2286;           // write not a multiple of 64 bytes
}  // namespace check

}  // namespace tabulon::tps
