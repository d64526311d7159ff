// The common layer around a driver: the state check, the flags, the status
// and the error state, with a driver that records its calls and answers
// what a case tells it to.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "storage/contract.h"

namespace tabulon::storage {
namespace {

// These tests run each operation through a real Table whose declaration points at a scripted
// driver, then check what came out: the code and texts held by Errors(), the state flags, and
// which calls got through to the driver. The fixture wires name, driver, declaration and table
// together and offers a small step language for bringing a table into a given state. Two
// parameterized suites cover state checks and error posting row by row, while the single tests
// follow longer sequences. Errors() is shared state outside the table, so the fixture clears it
// before each test.
struct ProbeWork : TableWork {};

class ProbeDriver : public FileDriver {
 public:
  const char* Name() const override { return "PROBE"; }
  int MakeWork(const TableDeclaration&, std::unique_ptr<TableWork>* work) override {
    // Counted before the failure exit, so refused attempts show up in made as well. The retry test
    // relies on this: four refusals and one success give 5.
    ++made;
    if (make_code != 0) return make_code;
    *work = std::make_unique<ProbeWork>();
    return 0;
  }
  // The mode is ignored here, so the flags and status seen after an open come from the common
  // layer and not from the driver.
  int Open(TableDeclaration&, TableWork& w, int) override { return Call("OPEN", w); }
  int Create(TableDeclaration&, TableWork& w) override { return Call("CREATE", w); }
  int Close(TableDeclaration&, TableWork& w) override { return Call("CLOSE", w); }
  int Add(TableDeclaration&, TableWork& w) override { return Call("ADD", w); }
  int Append(TableDeclaration&, TableWork& w) override { return Call("APPEND", w); }
  int Stream(TableDeclaration&, TableWork& w) override { return Call("STREAM", w); }
  int Flush(TableDeclaration&, TableWork& w) override { return Call("FLUSH", w); }
  int SetFile(TableDeclaration&, TableWork& w) override { return Call("SET", w); }
  int Next(TableDeclaration&, TableWork& w) override { return Call("NEXT", w); }
  int Put(TableDeclaration&, TableWork& w) override { return Call("PUT", w); }
  // The count is written even when the scripted answer is a failure, which lets a test prove that
  // Table::Records returns 0 then and not the 7 left in n.
  int Records(TableDeclaration&, TableWork& w, int32_t* n) override {
    *n = 7;
    return Call("RECORDS", w);
  }
  // The working state is changed before Call records it, so the names entry for this call already
  // holds the new name. The change stays even if the scripted answer is a failure.
  int SetProperty(TableDeclaration&, TableWork& w, int, int, std::string_view v) override {
    w.name = std::string(v);
    w.name_from_property = true;
    return Call("SETPROP", w);
  }
  int GetProperty(TableDeclaration&, TableWork& w, int, int, std::string* v) override {
    *v = w.name;
    return Call("GETPROP", w);
  }

  // Each driver operation ends here, apart from MakeWork, which is why an empty calls list proves
  // that the common layer stopped an operation by itself. calls and names grow in step: entry i of
  // names is the file name the working state held during call i.
  int Call(const std::string& op, TableWork& w) {
    calls.push_back(op);
    names.push_back(w.name);
    auto it = answers.find(op);
    if (it == answers.end()) return 0;
    // Back-end details are handed over only with the file system error and only when a code is
    // set. With an empty backend_code the common layer has to build its text with no help from the
    // driver, which the last posting case checks.
    if (it->second == kFileSystemError && !backend_code.empty())
      Errors().SetBackEnd(backend_code, backend_text);
    // A scripted answer of 0 must not report a refusal, even with refusal set. An operation
    // without an entry in answers has already returned 0 above.
    if (it->second != 0 && refusal != 0) Errors().SetSystemRefusal(refusal);
    return it->second;
  }

  // A nonzero value makes MakeWork fail with that code and leave the work pointer unset.
  int make_code = 0;
  int made = 0;
  std::map<std::string, int> answers;  // op -> code it returns
  std::string backend_code, backend_text;
  int refusal = 0;  // a failing call reports a write the system refused
  std::vector<std::string> calls, names;
};

// One operation named as in the case tables.
void Do(Table& t, const std::string& op, int mode = 66) {
  if (op == "OPEN")
    t.Open(mode);
  else if (op == "CREATE")
    t.Create();
  else if (op == "CLOSE")
    t.Close();
  else if (op == "ADD")
    t.Add();
  else if (op == "APPEND")
    t.Append();
  else if (op == "STREAM")
    t.Stream();
  else if (op == "FLUSH")
    t.Flush();
  else if (op == "SET")
    t.SetFile();
  else if (op == "NEXT")
    t.Next();
  else if (op == "PUT")
    t.Put();
  else if (op == "RECORDS")
    t.Records();
  else if (op == "SETPROP")
    t.SetProperty(1, 0, "other.txt");
  else if (op == "GETPROP")
    t.GetProperty(1, 0);
  else
    ADD_FAILURE() << "no operation " << op;
}

class TableFixture : public ::testing::Test {
 protected:
  // The table gets the address of decl, which is filled in only afterwards, in the body. Tests can
  // therefore change decl, name or driver later and have the table see it.
  TableFixture() : table(&decl) {
    decl.driver = &driver;
    decl.name_source = &name;
    // Without this attribute a Create is refused with 54 before it reaches the driver.
    decl.attributes = kCreate;
    decl.record.assign(10, ' ');
    Errors().Clear();
  }
  // Runs steps such as "OPEN:64" (with a mode), "NEXT=33" (expecting that
  // code; 0 when none is given) or "NEXT!33" (the driver answers 33).
  void Steps(const std::vector<std::string>& steps) {
    for (const std::string& s : steps) {
      // A step without a suffix must succeed. "OPEN:64" becomes op OPEN, mode 64, expected code 0;
      // "NEXT!33" becomes op NEXT with 33 as both the driver's answer and the expected code.
      std::string op = s, expect = "0";
      int mode = 66;
      int answer = 0;
      if (size_t bang = op.find('!'); bang != std::string::npos) {
        expect = op.substr(bang + 1);
        answer = std::stoi(expect);
        op.resize(bang);
      }
      // The expected code is cut off before the mode is looked for. The other way round,
      // "OPEN:64=52" would lose its "=52" along with the mode and be checked against 0.
      if (size_t eq = op.find('='); eq != std::string::npos) {
        expect = op.substr(eq + 1);
        op.resize(eq);
      }
      if (size_t colon = op.find(':'); colon != std::string::npos) {
        mode = std::stoi(op.substr(colon + 1));
        op.resize(colon);
      }
      if (answer != 0) driver.answers[op] = answer;
      Do(table, op, mode);
      // The answer lasts for one step. This also removes an answer the test itself had set for the
      // same operation, so such an answer has to be set again after Steps returns.
      driver.answers.erase(op);
      // This reads the shared error state, not the result of the step. A query that succeeds after
      // a failure leaves the old code, so its step must expect that code.
      EXPECT_EQ(std::stoi(expect), Errors().code()) << "at step " << s;
    }
  }

  // The trailing blanks are deliberate: the driver is expected to see "data.txt" without them.
  std::string name = "data.txt   ";
  ProbeDriver driver;
  TableDeclaration decl;
  // Declared last, so it is built after the objects it refers to and destroyed before them.
  Table table;
};

struct StateCase {
  const char* title;
  std::vector<std::string> before;  // steps that set the state up
  std::map<std::string, int> answers;
  std::string op;
  int mode;
  // The code may come from the state check or from the driver; driver_called tells the two apart.
  // Reading past the end gives 33 from the driver the first time, and 33 without a driver call
  // once the sequence has ended.
  int code;  // posted by op
  bool driver_called;
  uint32_t flags;  // afterwards
};

class StateTest : public TableFixture, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTest, CheckFlagsAndCode) {
  const StateCase& c = GetParam();
  Steps(c.before);
  // Set after the setup steps, so that a scripted failure hits only the operation under test.
  driver.answers = c.answers;
  // Setup calls are forgotten here; otherwise driver_called would be true for any case whose setup
  // reached the driver.
  driver.calls.clear();
  Do(table, c.op, c.mode);
  EXPECT_EQ(c.code, Errors().code());
  EXPECT_EQ(c.driver_called, !driver.calls.empty());
  EXPECT_EQ(c.flags, table.state().flags);
}

// Short names keep the expected flags readable in the table below.
constexpr uint32_t kO = kOpen, kW = kWriteAccess, kX = kExclusive, kS = kSequenceStarted,
                   kC = kCurrentRecord, kT = kStreaming;

// Open modes combine an access digit and a sharing digit. 0x11 is access 1 with deny all and gives
// open, write and exclusive; 0x20 is access 0 with deny write and gives open and exclusive. Rows
// titled "37 before 5" and "33 before 5" fix the order of the checks: a missing open or a missing
// record is reported ahead of missing write access.
INSTANTIATE_TEST_SUITE_P(
    Table, StateTest,
    ::testing::Values(
        StateCase{"close of an untouched table", {}, {}, "CLOSE", 0, 0, false, 0},
        StateCase{"second close", {"OPEN", "CLOSE"}, {}, "CLOSE", 0, 37, false, 0},
        StateCase{
            "failed close still closes", {"OPEN", "SET"}, {{"CLOSE", 5}}, "CLOSE", 0, 5, true, 0},
        StateCase{"close clears every flag",
                  {"OPEN:18", "SET", "NEXT", "STREAM"},
                  {},
                  "CLOSE",
                  0,
                  0,
                  true,
                  0},
        StateCase{"open of an open table", {"OPEN"}, {}, "OPEN", 66, 52, false, kO | kW},
        StateCase{"create of an open table", {"OPEN"}, {}, "CREATE", 0, 52, false, kO | kW},
        StateCase{"open 64", {}, {}, "OPEN", 64, 0, true, kO},
        StateCase{"open 66", {}, {}, "OPEN", 66, 0, true, kO | kW},
        StateCase{"open 0 (compatibility)", {}, {}, "OPEN", 0, 0, true, kO},
        StateCase{"open 1 + deny all", {}, {}, "OPEN", 0x11, 0, true, kO | kW | kX},
        StateCase{"open 0 + deny write", {}, {}, "OPEN", 0x20, 0, true, kO | kX},
        StateCase{"open 2 + deny read", {}, {}, "OPEN", 0x32, 0, true, kO | kW | kX},
        StateCase{"failed open stays closed", {}, {{"OPEN", 2}}, "OPEN", 66, 2, true, 0},
        StateCase{"next before setfile", {"OPEN"}, {}, "NEXT", 0, 33, false, kO | kW},
        StateCase{"next after the end",
                  {"OPEN", "SET", "NEXT", "NEXT"},
                  {{"NEXT", 33}},
                  "NEXT",
                  0,
                  33,
                  true,
                  kO | kW},
        StateCase{"next once the sequence ended",
                  {"OPEN", "SET", "NEXT", "NEXT!33"},
                  {},
                  "NEXT",
                  0,
                  33,
                  false,
                  kO | kW},
        StateCase{"setfile after the end",
                  {"OPEN", "SET", "NEXT!33"},
                  {},
                  "SET",
                  0,
                  0,
                  true,
                  kO | kW | kS},
        StateCase{"setfile restarts", {"OPEN", "SET"}, {}, "SET", 0, 0, true, kO | kW | kS},
        StateCase{"failed setfile drops the sequence",
                  {"OPEN", "SET"},
                  {{"SET", 90}},
                  "SET",
                  0,
                  90,
                  true,
                  kO | kW},
        StateCase{"failed next drops record",
                  {"OPEN", "SET", "NEXT"},
                  {{"NEXT", 5}},
                  "NEXT",
                  0,
                  5,
                  true,
                  kO | kW},
        StateCase{
            "next sets the record", {"OPEN", "SET"}, {}, "NEXT", 0, 0, true, kO | kW | kS | kC},
        StateCase{"add on a read-only table", {"OPEN:64"}, {}, "ADD", 0, 5, false, kO},
        StateCase{"append on a read-only table", {"OPEN:64"}, {}, "APPEND", 0, 5, false, kO},
        StateCase{"add on a closed table: 37 before 5", {}, {}, "ADD", 0, 37, false, 0},
        StateCase{"add sets the record", {"OPEN"}, {}, "ADD", 0, 0, true, kO | kW | kC},
        StateCase{"append leaves it", {"OPEN"}, {}, "APPEND", 0, 0, true, kO | kW},
        StateCase{"put without a record: 33 before 5", {"OPEN:64"}, {}, "PUT", 0, 33, false, kO},
        StateCase{
            "put read-only", {"OPEN:64", "SET", "NEXT"}, {}, "PUT", 0, 5, false, kO | kS | kC},
        StateCase{"put after add", {"OPEN", "ADD"}, {}, "PUT", 0, 0, true, kO | kW | kC},
        StateCase{"stream", {"OPEN"}, {}, "STREAM", 0, 0, true, kO | kW | kT},
        StateCase{"second stream does nothing",
                  {"OPEN", "STREAM"},
                  {{"STREAM", 80}},
                  "STREAM",
                  0,
                  0,
                  false,
                  kO | kW | kT},
        StateCase{"flush ends streaming", {"OPEN", "STREAM"}, {}, "FLUSH", 0, 0, true, kO | kW},
        StateCase{"failed flush keeps streaming",
                  {"OPEN", "STREAM"},
                  {{"FLUSH", 80}},
                  "FLUSH",
                  0,
                  80,
                  true,
                  kO | kW | kT},
        StateCase{"flush of a closed table", {}, {}, "FLUSH", 0, 37, false, 0},
        StateCase{"records of a closed table", {}, {}, "RECORDS", 0, 37, false, 0},
        StateCase{"properties need no open table", {}, {}, "GETPROP", 0, 0, true, 0}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and requires them
      // to be unique, so titles must still differ after the replacement: "open 1 + deny all"
      // becomes "open_1___deny_all".
      std::string s = info.param.title;
      for (char& ch : s)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

TEST_F(TableFixture, StatusFollowsOpenAndClose) {
  EXPECT_EQ(0, table.status());
  table.Open(66);
  EXPECT_EQ(66, table.status());
  // The table is still open with 66, so the status must survive the refusal. The later failure
  // with 2 starts from a closed table, and there the status stays 0.
  driver.answers["OPEN"] = 52;
  table.Open(64);
  EXPECT_EQ(66, table.status()) << "a refused open leaves the table as it was";
  table.Close();
  EXPECT_EQ(0, table.status());
  driver.answers["OPEN"] = 2;
  table.Open(64);
  EXPECT_EQ(0, table.status());
}

TEST_F(TableFixture, EmptyNameAndMissingCreateAttribute) {
  // A name of blanks alone counts as empty once trimmed.
  name = "    ";
  table.Open(66);
  EXPECT_EQ(45, Errors().code());
  EXPECT_EQ("Invalid Filename", Errors().text());
  name = "x";
  decl.attributes = 0;
  table.Create();
  EXPECT_EQ(54, Errors().code());
  EXPECT_EQ("No Create Attribute", Errors().text());
  EXPECT_TRUE(driver.calls.empty()) << "neither reached the driver";
}

// A write the file system refused keeps the contract's code and carries the
// system's reason, until an operation that clears errors succeeds.
TEST_F(TableFixture, SystemRefusalCarriesTheReason) {
  Steps({"OPEN"});
  driver.answers["ADD"] = 5;
  driver.refusal = ENOSPC;
  table.Add();
  EXPECT_EQ(5, Errors().code());
  EXPECT_EQ("Access Denied", Errors().text());
  EXPECT_EQ(ENOSPC, Errors().system_error());
  EXPECT_EQ(std::to_string(ENOSPC), Errors().backend_code());
  EXPECT_EQ("No space left on device", Errors().backend_text());
  table.Records();  // leaves the error state as it was
  EXPECT_EQ(ENOSPC, Errors().system_error());
  // The code stays 5, but the system's reason from the first failure must go, or a lock conflict
  // would be shown as a full disk.
  driver.refusal = 0;
  table.Add();  // refused by a lock this time
  EXPECT_EQ(5, Errors().code());
  EXPECT_EQ(0, Errors().system_error());
  EXPECT_EQ("", Errors().backend_text());
  driver.answers["ADD"] = 0;
  // The refusal is set but the answer is 0, so the driver does not report it, and the success
  // clears the code.
  driver.refusal = ENOSPC;
  table.Add();
  EXPECT_EQ(0, Errors().code());
  EXPECT_EQ(0, Errors().system_error());
}

// What the error state shows after a driver answers a code.
struct PostCase {
  int answer;
  std::string backend_code, backend_text;  // set by the driver before it answers
  int code;
  std::string text, shown_backend_code, shown_backend_text;
};

class PostTest : public TableFixture, public ::testing::WithParamInterface<PostCase> {};

TEST_P(PostTest, Posting) {
  const PostCase& c = GetParam();
  // An earlier back-end failure must not leak into this one.
  driver.answers["SET"] = 90;
  driver.backend_code = "OLD";
  driver.backend_text = "old message";
  // The "=90" is needed because the scripted answer is an expected failure. Steps erases the
  // answer afterwards, and the next line installs the one under test.
  Steps({"OPEN", "SET=90"});
  driver.answers["SET"] = c.answer;
  driver.backend_code = c.backend_code;
  driver.backend_text = c.backend_text;
  table.SetFile();
  EXPECT_EQ(c.code, Errors().code());
  EXPECT_EQ(c.text, Errors().text());
  EXPECT_EQ(c.shown_backend_code, Errors().backend_code());
  EXPECT_EQ(c.shown_backend_text, Errors().backend_text());
  // The failing table is remembered along with the code, and a success resets it to null.
  EXPECT_EQ(c.code == 0 ? nullptr : &table, Errors().failed_table());
}

// Codes without a text of their own, such as 28 and 1000, show the number itself. For 90 the
// back-end text is the driver's when it gave one; otherwise it is built from the back-end code, so
// "57" gives "File System Error : 57".
INSTANTIATE_TEST_SUITE_P(
    Table, PostTest,
    ::testing::Values(PostCase{0, "", "", 0, "", "", ""},
                      PostCase{2, "", "", 2, "File Not Found", "", ""},
                      PostCase{78, "", "", 78, "Invalid Number Of Parameters ", "", ""},
                      PostCase{1000, "", "", 1000, "Unknown Error Posted : 1000", "", ""},
                      PostCase{28, "", "", 28, "Unknown Error Posted : 28", "", ""},
                      PostCase{90, "S1000", "[unixODBC] no table", 90, "File System Error", "S1000",
                               "[unixODBC] no table"},
                      PostCase{90, "57", "", 90, "File System Error", "57",
                               "File System Error : 57"},
                      PostCase{90, "", "", 90, "File System Error", "", "File System Error : "}));

TEST_F(TableFixture, UnpostedFailureLeavesTheErrorState) {
  // NEXT fails with 33 because no SET came first, which leaves a known code to look for later.
  Steps({"OPEN", "NEXT=33"});
  driver.answers["SET"] = kNotPosted;
  table.SetFile();
  EXPECT_EQ(33, Errors().code());
  // SET normally starts the sequence; with this answer it must not, even though no error is
  // posted.
  EXPECT_EQ(kOpen | kWriteAccess, table.state().flags) << "the flags dropped on failure go";
}

TEST_F(TableFixture, QueriesLeaveTheLastFailure) {
  Steps({"OPEN", "NEXT=33"});
  EXPECT_EQ(7, table.Records());
  EXPECT_EQ(33, Errors().code());
  EXPECT_EQ("data.txt", table.GetProperty(1, 0));
  EXPECT_EQ(33, Errors().code());
  EXPECT_EQ("Record Not Available", Errors().text());
  // Unlike the two queries, a successful SET clears the failure.
  table.SetFile();
  EXPECT_EQ(0, Errors().code());
  EXPECT_EQ("", Errors().text());
  EXPECT_EQ(nullptr, Errors().failed_table());
  driver.answers["RECORDS"] = 80;
  // A query that fails does post its code, and the driver's 7 is not passed on.
  EXPECT_EQ(0, table.Records());
  EXPECT_EQ(80, Errors().code());
}

TEST_F(TableFixture, RefusedStreamKeepsTheLastFailure) {
  Steps({"OPEN", "STREAM", "NEXT=33"});
  // The first STREAM reached the driver, so its record has to go before the second one is checked.
  driver.calls.clear();
  table.Stream();
  EXPECT_EQ(33, Errors().code());
  EXPECT_TRUE(driver.calls.empty());
}

TEST(ErrorCodeTest, SystemErrorsBecomeCodes) {
  struct Case {
    int err, code;
  } cases[] = {{0, 0},           {ENOENT, 2}, {ENOTDIR, 3},       {EMFILE, 4},
               {ENFILE, 4},      {EACCES, 5}, {EPERM, 5},         {EISDIR, 5},
               {EROFS, 5},       {ENOMEM, 8}, {ENAMETOOLONG, 45}, {EINVAL, 45},
               {ENOSPC, ENOSPC}, {EIO, EIO}};
  // System errors without a contract code, here ENOSPC and EIO, pass through unchanged.
  for (const Case& c : cases) EXPECT_EQ(c.code, CodeFromErrno(c.err)) << c.err;
  EXPECT_EQ("Access Denied", ErrorText(5));
  EXPECT_EQ("", ErrorText(1));
  EXPECT_EQ("", ErrorText(97));
}

TEST_F(TableFixture, FailedWorkingStateIsRetried) {
  for (int code : {47, 75, 79, 8}) {
    SCOPED_TRACE(code);
    driver.make_code = code;
    table.Open(66);
    EXPECT_EQ(code, Errors().code());
    // With no working state there is nothing to hand to the driver, so its Open is not called.
    EXPECT_TRUE(driver.calls.empty());
  }
  driver.make_code = 0;
  table.Close();
  EXPECT_EQ(0, Errors().code()) << "still no working state: nothing to close";
  table.Open(66);
  EXPECT_EQ(0, Errors().code());
  // Four refused attempts and the last open make 5, so the Close in between did not try to build a
  // working state.
  EXPECT_EQ(5, driver.made);
}

TEST_F(TableFixture, WorkingStateRebuiltAfter47) {
  // Here MakeWork succeeds and the driver's own Open answers 47, which still makes the next open
  // build a new working state.
  driver.answers["OPEN"] = 47;
  table.Open(66);
  EXPECT_EQ(47, Errors().code());
  EXPECT_EQ(1, driver.made);
  driver.answers.clear();
  table.Open(66);
  EXPECT_EQ(2, driver.made) << "the declaration is read again after 47";
  table.Close();
  table.Open(66);
  EXPECT_EQ(2, driver.made) << "other outcomes keep the working state";
}

TEST_F(TableFixture, NameTakenAfreshWhileClosed) {
  table.Open(66);
  // Changed while the table is open, so Add and Close still use data.txt and only the next Open
  // picks up second.txt.
  name = "second.txt";
  table.Add();
  table.Close();
  table.Open(66);
  table.Close();
  name = "third.txt ";
  table.Create();
  // A name set through a property wins over the name source, so the Open after it uses other.txt
  // and not ignored.txt.
  table.SetProperty(1, 0, "other.txt");
  name = "ignored.txt";
  table.Open(66);
  EXPECT_EQ((std::vector<std::string>{"data.txt", "data.txt", "data.txt", "second.txt",
                                      "second.txt", "third.txt", "other.txt", "other.txt"}),
            driver.names);
}

}  // namespace
}  // namespace tabulon::storage
