/*
 * Supplies file drivers that carry a name but cannot work with a table: opening, creating, adding,
 * positioning and reading all answer kUnsupportedFunction, while MakeWork and Close succeed.
 * PlaceholderDriver hands out one shared object per name.
 */
#include "app/placeholder_driver.h"

#include <map>
#include <memory>
#include <string>

namespace tabulon::app {
namespace {

using storage::TableDeclaration;
using storage::TableWork;

class Placeholder final : public storage::FileDriver {
 public:
  explicit Placeholder(const char* name) : name_(name) {}
  const char* Name() const override { return name_.c_str(); }
  int MakeWork(const TableDeclaration&, std::unique_ptr<TableWork>* work) override {
    *work = std::make_unique<TableWork>();
    return 0;
  }
  int Open(TableDeclaration&, TableWork&, int) override { return storage::kUnsupportedFunction; }
  int Create(TableDeclaration&, TableWork&) override { return storage::kUnsupportedFunction; }
  int Close(TableDeclaration&, TableWork&) override { return 0; }
  int Add(TableDeclaration&, TableWork&) override { return storage::kUnsupportedFunction; }
  int SetFile(TableDeclaration&, TableWork&) override { return storage::kUnsupportedFunction; }
  int Next(TableDeclaration&, TableWork&) override { return storage::kUnsupportedFunction; }

 private:
  std::string name_;
};

}  // namespace

storage::FileDriver* PlaceholderDriver(const char* name) {
  // Never deleted, so returned pointers stay valid until the process ends, even during static
  // destruction. The map owns the drivers; callers must not delete them.
  static auto* drivers = new std::map<std::string, std::unique_ptr<Placeholder>>();
  auto& slot = (*drivers)[name];
  // Runs only on a name's first request.
  if (!slot) slot = std::make_unique<Placeholder>(name);
  return slot.get();
}

}  // namespace tabulon::app
