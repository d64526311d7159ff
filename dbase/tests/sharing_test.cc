// Several processes share one CONTENT table in mode 66: every record and
// memo arrives once and whole, and a process that finds a lock taken gets 32
// and writes nothing.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "dbase/engine_library.h"
#include "dbase/tests/file_bytes.h"
#include "dbase/tests/table_fixture.h"
#include "platform/file.h"

// Runs the appender program in separate processes against a CONTENT table, to see that locks
// between processes keep records and memos intact. Spawn starts an appender and Wait collects its
// exit code; the first test checks what several of them leave behind. The two lock tests take a
// snapshot of the DBF and DBT files, have a lock held elsewhere and compare bytes after the
// refused write.
extern char** environ;

namespace tabulon::dbase {
namespace {

// Starts the appender with args (fork and exec); returns its pid.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = DBASE_APPENDER;
  argv.push_back(program.data());
  // argv needs writable char pointers, so they point into this copy, which lives until posix_spawn
  // has returned.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A process ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MemoFor(int id, int i) {  // as the appender makes it
  // Every third record has no memo. The others end in a run of (i * 37) % 700 letters: 37 for i =
  // 1, 666 for i = 18.
  if (i % 3 == 2) return "";
  return "process " + std::to_string(id) + " record " + std::to_string(i) + " " +
         std::string(static_cast<size_t>((i * 37) % 700), static_cast<char>('a' + id % 26));
}

testing::ContentRecord Cell() {
  testing::ContentRecord r;
  r.sheet = 1, r.row = 1, r.col = 1, r.type = 3;
  r.value = "first";
  r.other = "first memo";
  return r;
}

class DbaseSharingTest : public testing::TableFixture {};

TEST_F(DbaseSharingTest, ConcurrentAppendersLoseNothing) {
  constexpr int kProcesses = 4, kRecords = 150;
  content_.Create();
  ASSERT_EQ(Code(), 0);
  std::vector<pid_t> pids;
  for (int id = 1; id <= kProcesses; ++id) {
    pids.push_back(Spawn({"append", content_name_, std::to_string(id), std::to_string(kRecords)}));
    ASSERT_GT(pids.back(), 0);
  }
  // Meanwhile a reader in this process sees only whole records and memos.
  content_.Open(64);
  ASSERT_EQ(Code(), 0);
  int passes = 0, running = kProcesses;
  std::vector<int> exit_codes;
  // Stops when the appenders have finished, or after 1000 passes; the loop below then waits for
  // those still running.
  while (running > 0 && passes < 1000) {
    ++passes;
    for (const testing::ContentRecord& r : ReadAllContent()) {
      int id = static_cast<int>(r.sheet), i = static_cast<int>(r.row);
      ASSERT_EQ(r.value, "p" + std::to_string(id) + "r" + std::to_string(i));
      ASSERT_EQ(r.other, testing::Trimmed(MemoFor(id, i))) << id << " " << i;
    }
    for (pid_t& pid : pids) {
      int status = 0;
      // WNOHANG makes waitpid return 0 at once for a running child. A reaped pid is set to -1 so
      // that it is not waited for twice.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        exit_codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        pid = -1;
        --running;
      }
    }
  }
  for (pid_t pid : pids) {
    if (pid > 0) exit_codes.push_back(Wait(pid));
  }
  for (int code : exit_codes) EXPECT_EQ(code, 0);
  content_.Close();

  content_.Open(64);
  ASSERT_EQ(Code(), 0);
  EXPECT_EQ(content_.Records(), kProcesses * kRecords);
  // Counts records by process and number: 600 different keys with a count of 1 mean nothing lost
  // and nothing doubled.
  std::map<std::pair<int, int>, int> seen;
  for (const testing::ContentRecord& r : ReadAllContent()) {
    int id = static_cast<int>(r.sheet), i = static_cast<int>(r.row);
    ++seen[{id, i}];
    EXPECT_EQ(r.value, "p" + std::to_string(id) + "r" + std::to_string(i));
    EXPECT_EQ(r.other, testing::Trimmed(MemoFor(id, i))) << id << " " << i;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kRecords));
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key.first << " " << key.second;
  // The file ends right after the last record.
  EXPECT_EQ(testing::ReadBytes(content_name_).size(), 257u + kProcesses * kRecords * 175u + 1u);
}

TEST_F(DbaseSharingTest, TakenLocksRefuseTheAppendWithoutWriting) {
  Fresh(content_);
  Append(Cell());
  ASSERT_EQ(Code(), 0);
  content_.Close();
  // Taken after Close(), so that the snapshots show the finished files.
  const std::string dbf = testing::ReadBytes(content_name_), dbt = testing::ReadBytes(DbtPath());
  struct {
    const char* name;
    std::string file;
    uint64_t offset, length;
  } locks[] = {
      {"append lock", content_name_, kLockBase, 1},
      {"file lock", content_name_, kLockBase + 1, 1},  // part of the file lock only
      {"memo lock", DbtPath(), kLockBase + 1, 1},
  };
  for (const auto& l : locks) {
    SCOPED_TRACE(l.name);
    platform::File holder;
    ASSERT_EQ(holder.Open(l.file, platform::Access::kReadWrite, platform::Share::kDenyNone), 0);
    ASSERT_EQ(holder.Lock(l.offset, l.length), 0);
    pid_t pid = Spawn({"once", content_name_, "9"});
    ASSERT_GT(pid, 0);
    int code = Wait(pid);
    if (std::string(l.name) == "file lock") {
      EXPECT_EQ(code, 0);  // appends do not take the file lock's second byte
      // This append went through, so both files are put back to the snapshot that the next case
      // compares with.
      testing::WriteBytes(content_name_, dbf);
      testing::WriteBytes(DbtPath(), dbt);
      continue;
    }
    EXPECT_EQ(code, 32);
    EXPECT_EQ(testing::ReadBytes(content_name_), dbf);
    EXPECT_EQ(testing::ReadBytes(DbtPath()), dbt);
  }
  // Once the lock is gone the same append goes through.
  pid_t pid = Spawn({"once", content_name_, "9"});
  EXPECT_EQ(Wait(pid), 0);
  content_.Open(64);
  // The first record plus this append; the one made in the file lock case was undone.
  EXPECT_EQ(content_.Records(), 2);
}

TEST_F(DbaseSharingTest, RecordLockOfAnotherProcessRefusesPut) {
  Fresh(content_);
  Append(Cell());
  content_.SetFile();
  content_.Next();
  ASSERT_EQ(Code(), 0);
  const std::string dbf = testing::ReadBytes(content_name_), dbt = testing::ReadBytes(DbtPath());
  // The lock is taken in a child process so that Put() meets a foreign holder. A result of 0 means
  // the lock was obtained before Put() runs.
  tabulon::testing::Child child([&] {
    auto* holder = new platform::File;  // kept until the child ends
    if (holder->Open(content_name_, platform::Access::kReadWrite, platform::Share::kDenyNone) != 0)
      return 1;
    return holder->Lock(kLockBase - 1, 1);  // record 1
  });
  ASSERT_EQ(child.result(), 0);
  testing::ContentRecord r = testing::GetContent(content_decl_);
  // The changed memo concerns the DBT file as well, and the refused Put() must leave both files
  // byte for byte as they were.
  r.other = "rewritten memo";
  testing::PutContent(content_decl_, r);
  content_.Put();
  EXPECT_EQ(Code(), 32);
  EXPECT_EQ(testing::ReadBytes(content_name_), dbf);
  EXPECT_EQ(testing::ReadBytes(DbtPath()), dbt);
}

}  // namespace
}  // namespace tabulon::dbase
