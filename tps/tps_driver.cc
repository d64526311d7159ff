/*
 * Forwards the table operations to the TpsTable behind the work object, so the driver itself keeps
 * no state. MakeWork has to come first, since those operations cast the object it hands out. The
 * codes that TpsTable returns go back to the caller unchanged.
 */
#include "tps/tps_driver.h"

#include <string>

#include "storage/batch.h"
#include "tps/tps_table.h"

namespace tabulon::tps {

namespace {

using storage::TableDeclaration;
using storage::TableWork;

// The cast is unchecked: passing a work object made by another driver is undefined behaviour.
TpsTable& T(TableWork& work) { return static_cast<TpsTable&>(work); }

class TopSpeed final : public storage::FileDriver {
 public:
  const char* Name() const override { return "TOPSPEED"; }
  bool KeepsMemoBlanks() const override { return true; }

  int MakeWork(const TableDeclaration& decl, std::unique_ptr<TableWork>* work) override {
    std::unique_ptr<TpsTable> table;
    const int rc = TpsTable::Make(decl, &table);
    // On failure the caller's pointer keeps what it held.
    if (rc == 0) *work = std::move(table);
    return rc;
  }
  int Open(TableDeclaration& decl, TableWork& work, int mode) override {
    return T(work).Open(decl, mode);
  }
  int Create(TableDeclaration& decl, TableWork& work) override {
    return T(work).Create(decl, false);
  }
  // An existing table keeps its rows here, whereas Create deletes them and issues a new table
  // number.
  int CreateMissing(TableDeclaration& decl, TableWork& work) override {
    return T(work).Create(decl, true);
  }
  int Close(TableDeclaration& decl, TableWork& work) override { return T(work).Close(decl); }
  int Add(TableDeclaration& decl, TableWork& work) override { return T(work).Add(decl); }
  int Append(TableDeclaration& decl, TableWork& work) override { return T(work).Add(decl); }
  int Put(TableDeclaration& decl, TableWork& work) override { return T(work).Put(decl); }
  int Stream(TableDeclaration& decl, TableWork& work) override { return T(work).Stream(decl); }
  int Flush(TableDeclaration& decl, TableWork& work) override { return T(work).Flush(decl); }
  int SetFile(TableDeclaration& decl, TableWork& work) override { return T(work).SetFile(decl); }
  int Next(TableDeclaration& decl, TableWork& work) override { return T(work).Next(decl); }
  int Records(TableDeclaration& decl, TableWork& work, int32_t* count) override {
    return T(work).Records(decl, count);
  }
  int GetProperty(TableDeclaration& decl, TableWork& work, int property, int index,
                  std::string* value) override {
    value->clear();
    // Counts batched rows lost since the last Stream; another property yields an empty string and
    // still returns 0.
    if (property == storage::kDiscardedRecordsProperty) {
      *value = std::to_string(T(work).discarded());
    }
    return 0;
  }
};

}  // namespace

storage::FileDriver* TopSpeedDriver() {
  // Never deleted, so the pointer stays valid while static objects are destroyed at exit.
  static TopSpeed* driver = new TopSpeed;
  return driver;
}

}  // namespace tabulon::tps
