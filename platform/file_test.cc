/*
 * Checks file handles, byte locks, sharing modes, path helpers and unseen builds of new files
 * against real files in temporary directories. Locks and sharing only show between holders, so
 * those tests let a child process or a second handle hold the file while the test probes it; the
 * child reports its result through a pipe before the probe starts, so no test sleeps. Calls answer
 * 0 or an errno value, or kLockBusy for a refused lock, and the tests compare these codes exactly.
 * Code that runs in a child returns a number instead of using test macros, since a failure
 * recorded there would not reach the parent.
 */
#include "platform/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/test_util.h"

namespace tabulon::platform {
namespace {

using tabulon::testing::Child;
using tabulon::testing::InChild;
using tabulon::testing::Slurp;
using tabulon::testing::TempDir;

// Both bytes lie beyond 2 GiB (2147484671 and 4026531838), far past the end of the small test
// files: a lock needs no data under it, but its offset must not pass through a signed 32-bit
// number.
constexpr uint64_t kTpsLockByte = 2147483648ull + 1023;
constexpr uint64_t kDbaseLockByte = 0xEFFFFFFEull;

// The ASSERT macros return from this helper only: on a failure the test is marked failed, but the
// caller still runs on.
void MakeFile(const std::string& path, const std::string& bytes) {
  File f;
  ASSERT_EQ(0, f.Create(path, Access::kReadWrite, Share::kDenyNone));
  ASSERT_EQ(0, f.WriteAt(0, bytes.data(), bytes.size()));
}

// Returns the result of the lock, or 100 plus the errno when the open failed, so that a missing
// file (102) is not taken for a refused lock. InChild passes on only the low eight bits, and these
// sums must stay below 256. The handle ends on return and its lock with it.
int LockInFreshHandle(const std::string& path, uint64_t offset) {
  File f;
  if (int rc = f.Open(path, Access::kReadWrite, Share::kDenyNone); rc != 0) return 100 + rc;
  return f.Lock(offset, 1);
}

TEST(FileLockTest, TwoProcessesContendForOneByte) {
  TempDir dir;
  const std::string path = dir.File("t.tps");
  MakeFile(path, "x");
  // Offset 0 is the one byte that holds data; the other two are past the end of the file.
  for (uint64_t offset : {kTpsLockByte, kDbaseLockByte, uint64_t{0}}) {
    SCOPED_TRACE(offset);
    {
      Child holder([&] {
        // Static, because the lock must outlast this lambda: Child waits for its release only
        // after the setup has returned, and a local handle would be gone by then. The child ends
        // with _exit, which runs no destructors, so it is the end of the process that drops the
        // lock.
        static File f;
        f.Open(path, Access::kReadWrite, Share::kDenyNone);
        return f.Lock(offset, 1);
      });
      // The constructor of Child has already read this result from the pipe, so from here on the
      // byte is known to be held.
      ASSERT_EQ(0, holder.result());
      File mine;
      ASSERT_EQ(0, mine.Open(path, Access::kReadWrite, Share::kDenyNone));
      EXPECT_EQ(kLockBusy, mine.Lock(offset, 1));
      EXPECT_EQ(0, mine.Lock(offset + 1, 1)) << "the neighbour byte is free";
      // At offset 0 the subtraction would wrap round to the largest 64-bit number.
      if (offset > 0) {
        EXPECT_EQ(kLockBusy, mine.Lock(offset - 1, 2)) << "a range overlapping the held byte";
      }
      // Release also waits for the child to end, so its lock is gone before the next line asks for
      // the byte.
      holder.Release();
      EXPECT_EQ(0, mine.Lock(offset, 1)) << "a dead process holds nothing";
      // The roles are now turned round: this process holds the byte, and a new handle in a child
      // is refused.
      EXPECT_EQ(kLockBusy, InChild([&] { return LockInFreshHandle(path, offset); }));
      EXPECT_EQ(0, mine.Unlock(offset, 1));
      // The handle is still open and still holds the neighbour byte; only the unlocked byte has
      // become free.
      EXPECT_EQ(0, InChild([&] { return LockInFreshHandle(path, offset); }));
    }
  }
}

// Classic POSIX record locks belong to the process: a second handle in it would be granted the
// same byte, and closing any handle of the file would drop them all. This test holds File to the
// stricter rule that a lock lives and dies with the handle that took it.
TEST(FileLockTest, LockBelongsToOneHandle) {
  TempDir dir;
  const std::string path = dir.File("t.tps");
  MakeFile(path, "x");
  File a, b;
  ASSERT_EQ(0, a.Open(path, Access::kReadWrite, Share::kDenyNone));
  ASSERT_EQ(0, b.Open(path, Access::kReadWrite, Share::kDenyNone));
  ASSERT_EQ(0, a.Lock(kTpsLockByte, 1));
  EXPECT_EQ(kLockBusy, b.Lock(kTpsLockByte, 1)) << "another handle in the same process";
  b.Close();
  EXPECT_EQ(kLockBusy, InChild([&] { return LockInFreshHandle(path, kTpsLockByte); }))
      << "closing another handle of the file must not drop the lock";
  {
    // This handle never locks anything and closes at the end of the block, as when a file is
    // briefly looked into while another handle holds a lock.
    File c;
    ASSERT_EQ(0, c.Open(path, Access::kRead, Share::kDenyNone));
  }
  EXPECT_EQ(kLockBusy, InChild([&] { return LockInFreshHandle(path, kTpsLockByte); }));
  // Closing the owner is enough to free the byte; no Unlock is needed.
  a.Close();
  EXPECT_EQ(0, InChild([&] { return LockInFreshHandle(path, kTpsLockByte); }));
}

// Lockable bytes end just below 2^62: a lock that starts there is refused, while one of length
// 2^62 from offset 0 has 2^62 - 1 as its last byte and is granted.
TEST(FileLockTest, ReservedRangeIsRefused) {
  TempDir dir;
  MakeFile(dir.File("t"), "");
  File f;
  ASSERT_EQ(0, f.Open(dir.File("t"), Access::kReadWrite, Share::kDenyNone));
  EXPECT_EQ(EINVAL, f.Lock(uint64_t{1} << 62, 1));
  // For fcntl a length of 0 means everything up to the end of the file, however far it grows; here
  // it is an error.
  EXPECT_EQ(EINVAL, f.Lock(0, 0));
  EXPECT_EQ(0, f.Lock(0, (uint64_t{1} << 62)));
}

// One pair of opens of the same file, the second tried while the first is still held.
struct ShareCase {
  Access first_access;
  Share first_share;
  Access second_access;
  Share second_share;
  int expected;  // of the second open
};

class FileShareTest : public ::testing::TestWithParam<ShareCase> {};

// The second open is tried from another process and from this one, since both must get the same
// answer. After the first holder has gone the same open must succeed, which shows that a refusal
// came from that holder and not from the file or the mode.
TEST_P(FileShareTest, SecondOpenAgainstTheFirst) {
  const ShareCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("t.dat");
  MakeFile(path, "abc");
  Child first([&] {
    // Static for the same reason as in the lock test: the open must outlast the setup.
    static File f;
    return f.Open(path, c.first_access, c.first_share);
  });
  ASSERT_EQ(0, first.result());
  // From another process, and from this one (another handle).
  EXPECT_EQ(c.expected, InChild([&] {
              File f;
              return f.Open(path, c.second_access, c.second_share);
            }));
  File second;
  EXPECT_EQ(c.expected, second.Open(path, c.second_access, c.second_share));
  // Where the open was granted, the handle has to be closed before it is opened again; where it
  // was refused, this closes a handle that is not open.
  second.Close();
  first.Release();
  EXPECT_EQ(0, second.Open(path, c.second_access, c.second_share)) << "the first handle is gone";
}

constexpr Access R = Access::kRead, W = Access::kWrite, RW = Access::kReadWrite;
constexpr Share kAll = Share::kDenyAll, kWr = Share::kDenyWrite, kRd = Share::kDenyRead,
                kNone = Share::kDenyNone, kCompat = Share::kCompat;

// A row reads first access and share, second access and share, result. The check runs both ways.
// In {R, kWr, RW, kNone} the first open denies writing and the second wants to write: EACCES. In
// {RW, kNone, R, kWr} the second denies writing while the first already may write: EACCES too.
// With R as the first access, the same second open gets 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, FileShareTest,
    ::testing::Values(ShareCase{RW, kNone, RW, kNone, 0}, ShareCase{RW, kCompat, RW, kCompat, 0},
                      ShareCase{R, kAll, R, kNone, EACCES}, ShareCase{RW, kNone, R, kAll, EACCES},
                      ShareCase{R, kWr, R, kNone, 0}, ShareCase{R, kWr, RW, kNone, EACCES},
                      ShareCase{R, kWr, R, kWr, 0}, ShareCase{RW, kNone, R, kWr, EACCES},
                      ShareCase{R, kNone, R, kWr, 0}, ShareCase{W, kRd, R, kNone, EACCES},
                      ShareCase{W, kRd, W, kNone, 0}, ShareCase{R, kNone, W, kRd, EACCES},
                      ShareCase{R, kRd, W, kNone, 0}, ShareCase{W, kNone, R, kRd, 0}));

// The sharing check has to come before anything that cuts the file: a create that emptied it first
// and was refused afterwards would have lost the data. The size is asked through the holding
// handle, as its kDenyAll keeps other opens out.
TEST(FileShareTest, RefusedCreateKeepsTheContent) {
  TempDir dir;
  const std::string path = dir.File("t.dat");
  MakeFile(path, "keep me");
  File held;
  ASSERT_EQ(0, held.Open(path, Access::kRead, Share::kDenyAll));
  EXPECT_EQ(EACCES, InChild([&] {
              File f;
              return f.Create(path, Access::kReadWrite, Share::kDenyNone);
            }));
  uint64_t size = 0;
  ASSERT_EQ(0, held.Size(&size));
  EXPECT_EQ(7u, size);
}

TEST(FileTest, PositionedIoPastTheEnd) {
  TempDir dir;
  const std::string path = dir.File("t.dat");
  File f;
  ASSERT_EQ(0, f.Create(path, Access::kReadWrite, Share::kDenyNone));
  char buf[16];
  // A value no read here can give, so a ReadAt that leaves the count unset is noticed.
  size_t got = 99;
  // Reading wholly past the end is a success with no bytes, not an error.
  EXPECT_EQ(0, f.ReadAt(100, buf, sizeof buf, &got));
  EXPECT_EQ(0u, got);
  // The file is empty, so bytes 0 to 9 become a gap that reads as zeros, and the size is 10 + 2 =
  // 12.
  ASSERT_EQ(0, f.WriteAt(10, "xy", 2));
  uint64_t size = 0;
  ASSERT_EQ(0, f.Size(&size));
  EXPECT_EQ(12u, size);
  // Only bytes 8 to 11 are there: two zeros from the gap, then "xy".
  ASSERT_EQ(0, f.ReadAt(8, buf, sizeof buf, &got));
  ASSERT_EQ(4u, got) << "a read across the end is short";
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(std::string("\0\0xy", 4), std::string(buf, 4));
  // The low 32 bits of this offset are all zero, so an offset cut to 32 bits would write at 0 and
  // the size would stay 12.
  ASSERT_EQ(0, f.WriteAt(uint64_t{5} << 32, "z", 1)) << "offsets beyond 4 GiB";
  ASSERT_EQ(0, f.Size(&size));
  EXPECT_EQ((uint64_t{5} << 32) + 1, size);
  ASSERT_EQ(0, f.Truncate(3));
  ASSERT_EQ(0, f.Size(&size));
  EXPECT_EQ(3u, size);
  EXPECT_EQ(0, f.Sync());
}

// More pieces than one system call takes, some empty, written one after
// another; a write the system takes only in part goes on where it stopped,
// and fails when the rest is refused.
TEST(FileTest, GatheredWrite) {
  TempDir dir;
  const std::string path = dir.File("g.dat");
  std::vector<std::string> bytes;
  std::vector<WritePiece> pieces;
  std::string expected;
  // At most kMaxIoPieces go into one call, so this many need at least three.
  for (size_t i = 0; i < 2 * kMaxIoPieces + 100; ++i) {
    // Every seventh piece is empty, from i = 3 on; the others have 1 to 61 bytes, such as five
    // times 'e' for i = 4. Changing letters and lengths make a lost or misplaced piece visible.
    bytes.push_back(std::string(i % 7 == 3 ? 0 : 1 + i % 61, static_cast<char>('a' + i % 26)));
  }
  // The addresses are taken only once all strings are in place: a growing vector moves its
  // strings, and a short string keeps its characters inside the object, so earlier pointers would
  // dangle.
  for (const std::string& b : bytes) {
    pieces.push_back({b.data(), b.size()});
    expected += b;
  }
  {
    File f;
    ASSERT_EQ(0, f.Create(path, Access::kReadWrite, Share::kDenyNone));
    ASSERT_EQ(0, f.WriteAt(0, "0123456789", 10));
    // Writing from offset 5 replaces "56789" and runs on past the old end; "01234" must survive.
    ASSERT_EQ(0, f.WriteGatheredAt(5, pieces.data(), pieces.size()));
    ASSERT_EQ(0, f.WriteGatheredAt(2, pieces.data(), 0)) << "nothing to write";
    EXPECT_EQ("01234" + expected, Slurp(path));
    // 2^63 does not fit a signed 64-bit file offset.
    EXPECT_EQ(EINVAL, f.WriteGatheredAt(uint64_t{1} << 63, pieces.data(), 1));
    File r;
    ASSERT_EQ(0, r.Open(path, Access::kRead, Share::kDenyNone));
    EXPECT_EQ(EBADF, r.WriteGatheredAt(0, pieces.data(), 1));
  }
  // A file size limit in a child: the first call is cut short in the middle
  // of a piece, the next one is refused.
  const int rc = InChild([&] {
    // By default this signal kills a process that writes past its size limit; ignored, the write
    // fails with EFBIG instead. The limit is set in a child because it would hold for all later
    // tests, and a lowered hard limit cannot be raised again without privilege.
    signal(SIGXFSZ, SIG_IGN);
    const std::string limited = dir.File("l.dat");
    File f;
    if (f.Create(limited, Access::kReadWrite, Share::kDenyNone) != 0) return 1;
    const rlimit limit{1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    const std::string piece(300, 'p');
    // All four pieces point at the same 300 bytes.
    const std::vector<WritePiece> four(4, WritePiece{piece.data(), piece.size()});
    if (f.WriteGatheredAt(0, four.data(), 3) != 0) return 3;
    // Of the 1200 bytes 1000 fit, so the first call stops 100 bytes into the fourth piece, and the
    // call for the remaining 200 is refused.
    if (f.WriteGatheredAt(0, four.data(), 4) != EFBIG) return 4;
    // What was written before the error stays in the file; nothing is rolled back.
    return Slurp(limited) == std::string(1000, 'p') ? 0 : 5;
  });
  // A number from 1 to 5 names the step that failed in the child.
  EXPECT_EQ(0, rc);
}

// Pieces filled one after another in one call, short at the end of the file.
TEST(FileTest, ScatteredRead) {
  TempDir dir;
  const std::string path = dir.File("s.dat");
  MakeFile(path, "abcdefghij");
  File f;
  ASSERT_EQ(0, f.Open(path, Access::kRead, Share::kDenyNone));
  char a[3], b[1], c[4], d[8];
  // From offset 1 there are nine bytes: three for a, none for b, four for c, and two of the eight
  // that d could take. The empty piece must not end the read.
  const ReadPiece pieces[] = {{a, 3}, {b, 0}, {c, 4}, {d, 8}};
  size_t got = 0;
  ASSERT_EQ(0, f.ReadScatteredAt(1, pieces, 4, &got));
  EXPECT_EQ(9u, got);
  EXPECT_EQ("bcd", std::string(a, 3));
  EXPECT_EQ("efgh", std::string(c, 4));
  EXPECT_EQ("ij", std::string(d, 2));
  ASSERT_EQ(0, f.ReadScatteredAt(20, pieces, 4, &got));
  EXPECT_EQ(0u, got);
  // Unlike a gathered write, which is split into several calls, a scattered read with more than
  // kMaxIoPieces is refused.
  std::vector<ReadPiece> too_many(kMaxIoPieces + 1, ReadPiece{a, 1});
  EXPECT_EQ(EINVAL, f.ReadScatteredAt(0, too_many.data(), too_many.size(), &got));
  File w;
  ASSERT_EQ(0, w.Open(path, Access::kWrite, Share::kDenyNone));
  EXPECT_EQ(EBADF, w.ReadScatteredAt(0, pieces, 1, &got));
}

TEST(FileTest, MapReadOnlyOutlivesTheHandle) {
  TempDir dir;
  const std::string path = dir.File("m.dat");
  MakeFile(path, "");
  // Both results start with values that are wrong for an empty file, so MapReadOnly has to set
  // them.
  const void* data = &path;
  uint64_t size = 99;
  {
    File f;
    ASSERT_EQ(0, f.Open(path, Access::kRead, Share::kDenyNone));
    // mmap refuses a length of zero, so an empty file has to be answered apart: success, a null
    // pointer and size 0.
    ASSERT_EQ(0, f.MapReadOnly(&data, &size));
    EXPECT_EQ(nullptr, data) << "an empty file";
    EXPECT_EQ(0u, size);
  }
  MakeFile(path, "mapped bytes");
  {
    File f;
    ASSERT_EQ(0, f.Open(path, Access::kRead, Share::kDenyNone));
    ASSERT_EQ(0, f.MapReadOnly(&data, &size));
  }
  ASSERT_EQ(12u, size);
  EXPECT_EQ("mapped bytes", std::string(static_cast<const char*>(data), 12)) << "after Close";
  // The mapping belongs to the caller, who gives it back with the size that MapReadOnly reported.
  UnmapFile(data, size);
  File w;
  ASSERT_EQ(0, w.Create(path, Access::kWrite, Share::kDenyNone));
  EXPECT_EQ(EBADF, w.MapReadOnly(&data, &size)) << "a handle without read access";
}

TEST(FileTest, AccessIsEnforced) {
  TempDir dir;
  const std::string path = dir.File("t.dat");
  MakeFile(path, "abc");
  File r, w;
  ASSERT_EQ(0, r.Open(path, Access::kRead, Share::kDenyNone));
  EXPECT_EQ(EBADF, r.WriteAt(0, "x", 1));
  // POSIX lets ftruncate answer EBADF or EINVAL here; File is held to EBADF, as for a refused
  // write.
  EXPECT_EQ(EBADF, r.Truncate(0));
  ASSERT_EQ(0, w.Open(path, Access::kWrite, Share::kDenyNone));
  char c;
  size_t got;
  EXPECT_EQ(EBADF, w.ReadAt(0, &c, 1, &got));
  // Plain fcntl locking refuses an exclusive lock on a descriptor opened only for reading, yet
  // here it must be granted and must keep the other handle out.
  EXPECT_EQ(0, r.Lock(0, 1)) << "a read-only handle may lock";
  EXPECT_EQ(kLockBusy, w.Lock(0, 1));
}

TEST(FileTest, BadNames) {
  TempDir dir;
  MakeFile(dir.File("plain"), "x");
  // Linux file systems commonly allow 255 bytes in one name; this one has 260.
  const std::string long_name = dir.File(std::string(260, 'n'));
  // The expected results of Open and then Create. The order matters for "missing": the open finds
  // nothing, and the create then makes the file.
  struct Case {
    std::string path;
    int open, create;
  } cases[] = {
      {dir.path(), EISDIR, EISDIR},
      {long_name, ENAMETOOLONG, ENAMETOOLONG},
      {dir.File("missing"), ENOENT, 0},
      {dir.File("nodir/x"), ENOENT, ENOENT},
      {dir.File("plain/x"), ENOTDIR, ENOTDIR},
      {"", ENOENT, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    File f;
    EXPECT_EQ(c.open, f.Open(c.path, Access::kReadWrite, Share::kDenyNone));
    // A failed open must leave the handle closed, as the same object is used for the create that
    // follows.
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(c.create, f.Create(c.path, Access::kReadWrite, Share::kDenyNone));
  }
  ASSERT_EQ(0, ::mkfifo(dir.File("fifo").c_str(), 0666));
  EXPECT_EQ(EACCES, File().Open(dir.File("fifo"), Access::kRead, Share::kDenyNone))
      << "a FIFO is refused, without waiting for a writer";
  File f;
  EXPECT_EQ(EEXIST, f.CreateNew(dir.File("plain"), Access::kReadWrite, Share::kDenyNone));
  EXPECT_EQ(0, f.CreateNew(dir.File("fresh"), Access::kReadWrite, Share::kDenyNone));
}

// Root reads every file, so as root the open runs in a child that has given
// up root for the "nobody" user.
TEST(FileTest, NoReadRights) {
  TempDir dir;
  const std::string path = dir.File("secret");
  MakeFile(path, "x");
  ASSERT_EQ(0, ::chmod(path.c_str(), 0));
  // mkdtemp makes the directory for its owner alone. Without this, the user that the child turns
  // into could not even enter it, and EACCES would say nothing about the file.
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  auto open_as_user = [&](Access access) {
    return InChild([&] {
      // The group goes first: once the user is no longer root, setgid is not allowed. 99 tells a
      // failed change of user from a result of the open.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 99;
      File f;
      return f.Open(path, access, Share::kDenyNone);
    });
  };
  EXPECT_EQ(EACCES, open_as_user(Access::kRead));
  EXPECT_EQ(EACCES, open_as_user(Access::kReadWrite));
}

// The file a save writes: links followed, also one that leads nowhere yet.
TEST(FileTest, FollowLinksAndStatFile) {
  TempDir dir;
  MakeFile(dir.File("real"), "x");
  // A relative target counts from the directory of the link, not from the current directory.
  ASSERT_EQ(0, ::symlink("real", dir.File("rel").c_str()));
  // Reaching "real" from here takes two steps, through "rel".
  ASSERT_EQ(0, ::symlink(dir.File("rel").c_str(), dir.File("abs").c_str()));
  ASSERT_EQ(0, ::symlink("missing", dir.File("dangling").c_str()));
  ASSERT_EQ(0, ::symlink("loop", dir.File("loop").c_str()));
  std::string out;
  EXPECT_EQ(0, FollowLinks(dir.File("abs"), &out));
  EXPECT_EQ(dir.File("real"), out);
  EXPECT_EQ(0, FollowLinks(dir.File("dangling"), &out));
  EXPECT_EQ(dir.File("missing"), out);
  // A name with nothing behind it is no error and comes back unchanged, so a new file can be saved
  // under it.
  EXPECT_EQ(0, FollowLinks(dir.File("none"), &out));
  EXPECT_EQ(dir.File("none"), out);
  EXPECT_EQ(ELOOP, FollowLinks(dir.File("loop"), &out));

  FileStatus st;
  // Set outright, because the mode of a new file depends on the umask.
  ASSERT_EQ(0, ::chmod(dir.File("real").c_str(), 0640));
  ASSERT_EQ(0, ::link(dir.File("real").c_str(), dir.File("hard").c_str()));
  EXPECT_EQ(0, StatFile(dir.File("abs"), &st));
  EXPECT_TRUE(st.exists && st.regular);
  // Permission bits only, without the file type that stat keeps in the same number.
  EXPECT_EQ(0640u, st.mode);
  EXPECT_EQ(2u, st.links);
  // Even with its parent missing, a path is reported as not existing rather than as an error.
  EXPECT_EQ(0, StatFile(dir.File("none/deeper"), &st));
  EXPECT_FALSE(st.exists);
  EXPECT_EQ(0, StatFile(dir.path(), &st));
  EXPECT_TRUE(st.directory);
  EXPECT_EQ(0, CheckDirectoryWritable(dir.path()));
  EXPECT_EQ(ENOENT, CheckDirectoryWritable(dir.File("none")));
  EXPECT_EQ(ENOTDIR, CheckDirectoryWritable(dir.File("real")));
  EXPECT_EQ("No such file or directory", SystemErrorText(ENOENT));
}

TEST(FileTest, ReadOnlyFileOpensForReading) {
  TempDir dir;
  const std::string path = dir.File("ro");
  MakeFile(path, "x");
  ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
  File f;
  ASSERT_EQ(0, f.Open(path, Access::kRead, Share::kDenyNone));
  char c;
  size_t got;
  ASSERT_EQ(0, f.ReadAt(0, &c, 1, &got));
  EXPECT_EQ('x', c);
  // Root may write regardless of the permission bits, so the refusal can be checked only for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_EQ(EACCES, File().Open(path, Access::kReadWrite, Share::kDenyNone));
  }
}

TEST(PathTest, FullPath) {
  const std::string cwd = CurrentDirectory();
  // "..", "." and doubled slashes are resolved without the named directories having to exist, and
  // ".." at the root stays at the root.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a/b/../c/./d", "/a/c/d"}, {"/..", "/"}, {"//a//b/", "/a/b"}, {"x.txt", cwd + "/x.txt"},
      {"./x/../y", cwd + "/y"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(0, FullPath(c.in, &out));
    EXPECT_EQ(c.out, out) << c.in;
  }
  std::string out;
  // An empty name is refused and does not stand for the current directory.
  EXPECT_EQ(EINVAL, FullPath("", &out));
}

TEST(PathTest, FindIgnoringCaseAndDelete) {
  TempDir dir;
  MakeFile(dir.File("Tabulon_D.ini"), "");
  // The answer carries the spelling found on disk, not the one asked for.
  EXPECT_EQ(dir.File("Tabulon_D.ini"), FindIgnoringCase(dir.File("tabulon_d.INI")));
  EXPECT_EQ(dir.File("Tabulon_D.ini"), FindIgnoringCase(dir.File("Tabulon_D.ini")));
  EXPECT_EQ("", FindIgnoringCase(dir.File("other.ini")));
  EXPECT_TRUE(FileExists(dir.File("Tabulon_D.ini")));
  EXPECT_FALSE(FileExists(dir.path()));
  EXPECT_EQ(0, DeleteFile(dir.File("Tabulon_D.ini")));
  EXPECT_EQ(ENOENT, DeleteFile(dir.File("Tabulon_D.ini")));
  // A directory is not removed, and the error says why.
  EXPECT_EQ(EISDIR, DeleteFile(dir.path()));
  EXPECT_EQ("/a", DirectoryOf("/a/b"));
  EXPECT_EQ("b", BaseName("/a/b"));
  EXPECT_EQ("", DirectoryOf("b"));
}

// A file built aside reaches its name only while the name is free.
TEST(PathTest, MoveToAFreeNameOnly) {
  TempDir dir;
  std::string scratch;
  ASSERT_EQ(0, MakeScratchDirectory(dir.File("t.dbf"), &scratch));
  // The scratch directory lies beside the target, since neither a rename nor a hard link can cross
  // to another file system.
  EXPECT_EQ(dir.path(), DirectoryOf(scratch));
  EXPECT_EQ(0u, BaseName(scratch).find(".t.dbf.new-"));
  MakeFile(scratch + "/t.dbf", "new");
  MakeFile(scratch + "/u.dbf", "other");
  EXPECT_EQ(0, MoveToFreeName(scratch + "/t.dbf", dir.File("t.dbf")));
  EXPECT_FALSE(FileExists(scratch + "/t.dbf"));
  EXPECT_EQ(EEXIST, MoveToFreeName(scratch + "/u.dbf", dir.File("t.dbf")));
  EXPECT_TRUE(FileExists(scratch + "/u.dbf")) << "left where it was";
  File f;
  ASSERT_EQ(0, f.Open(dir.File("t.dbf"), Access::kRead, Share::kDenyNone));
  char buf[8] = {};
  size_t got = 0;
  ASSERT_EQ(0, f.ReadAt(0, buf, sizeof buf, &got));
  EXPECT_EQ("new", std::string(buf, got));
  // "u.dbf" is still inside, so the directory has to go together with its content.
  RemoveScratchDirectory(scratch);
  EXPECT_FALSE(DirectoryExists(scratch));
  EXPECT_EQ(ENOENT, MakeScratchDirectory(dir.File("none/t.dbf"), &scratch));
}

// The names in a directory, "." and ".." left out, sorted.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as an empty directory.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads at most 64 bytes, enough for these tests. The words in parentheses keep a missing or
// unreadable file apart from an empty one.
std::string Contents(const std::string& path) {
  File f;
  if (f.Open(path, Access::kRead, Share::kDenyNone) != 0) return "(none)";
  char buf[64] = {};
  size_t got = 0;
  if (f.ReadAt(0, buf, sizeof buf, &got) != 0) return "(unread)";
  return std::string(buf, got);
}

// A new file is seen under its name only whole, both unnamed (this test's
// file system makes unnamed files) and in a scratch directory (the way
// where a file system makes none): built unseen, placed at a free name or
// over an existing file, or taken away with nothing left.
TEST(NewFileTest, ReachesItsNameWholeOrLeavesNothing) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "in a scratch directory");
    TempDir dir;
    const std::string name = dir.File("t.dbf");
    auto begin = [&](NewFile& f) {
      return unnamed ? f.Begin(name) : f.BeginInScratchDirectory(name);
    };
    // Even an unnamed file is filled by path: build_path() has to give something that a second,
    // ordinary handle can open.
    auto build = [&](NewFile& f, const std::string& bytes) {
      ASSERT_EQ(0, begin(f));
      EXPECT_EQ(unnamed, f.unnamed());
      MakeFile(f.build_path(), bytes);
    };
    {
      NewFile f;
      build(f, "new");
      // Unnamed, nothing is seen; else only the hidden scratch directory.
      std::vector<std::string> seen = Listing(dir.path());
      if (unnamed) {
        EXPECT_TRUE(seen.empty());
      } else {
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(0u, seen[0].find(".t.dbf.new-" + std::to_string(::getpid()) + "-"));
      }
      EXPECT_EQ(0, f.PlaceAtFreeName());
    }
    EXPECT_EQ(std::vector<std::string>{"t.dbf"}, Listing(dir.path()));
    EXPECT_EQ("new", Contents(name));
    {
      // The refused build is dropped when f goes out of scope, as the listing after the block
      // shows.
      NewFile f;
      build(f, "other");
      EXPECT_EQ(EEXIST, f.PlaceAtFreeName());
      EXPECT_EQ("new", Contents(name)) << "the file there is kept";
    }
    EXPECT_EQ(std::vector<std::string>{"t.dbf"}, Listing(dir.path()));
    {
      NewFile f;
      build(f, "replacing");
      // A link can only take a free name, while a rename can replace a file in one step but needs
      // a name to start from. So the build first gets a hidden name and then moves over the old
      // file.
      ASSERT_EQ(0, f.Stage());
      // Staged: a hidden file of its own beside the old one, which is kept.
      std::vector<std::string> seen = Listing(dir.path());
      ASSERT_EQ(2u, seen.size());
      // The hidden name comes first in the sorted list, as '.' sorts before 't'.
      EXPECT_EQ(0u, seen[0].find(".t.dbf.new-" + std::to_string(::getpid()) + "-"));
      EXPECT_EQ("new", Contents(name));
      EXPECT_EQ(0, f.Replace());
    }
    EXPECT_EQ(std::vector<std::string>{"t.dbf"}, Listing(dir.path()));
    EXPECT_EQ("replacing", Contents(name));
    // Neither placed nor replaced, the build must vanish with its object, from either state.
    for (bool staged : {false, true}) {
      NewFile f;
      build(f, "dropped");
      if (staged) {
        ASSERT_EQ(0, f.Stage());
      }
    }
    EXPECT_EQ(std::vector<std::string>{"t.dbf"}, Listing(dir.path()));
    EXPECT_EQ("replacing", Contents(name));
    NewFile none;
    EXPECT_EQ(ENOENT, none.Begin(dir.File("none/t.dbf")));
  }
}

// What a killed build left is removed once its process is gone, or once its
// number belongs to a process started later; a live process's is kept, and
// so is every name that is not exactly a leftover of the file's own name.
TEST(NewFileTest, RemovesLeftoversOfGoneProcessesOnly) {
  TempDir dir;
  const std::string name = dir.File("t.dbf");
  // A live leftover: this process's own scratch directory.
  std::string live;
  ASSERT_EQ(0, MakeScratchDirectory(name, &live));
  live = BaseName(live);
  const std::string own = ".t.dbf.new-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(0u, live.find(own));
  // The same number with another start time: a process since gone.
  const std::string reused = own + "1-abc123";
  // A number no process has now: a child that has ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is waited for, an ended child keeps its number and would still look like a process.
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
  const std::string gone = ".t.dbf.new-" + std::to_string(child) + "-";
  auto make_dir = [&](const std::string& n) {
    ASSERT_EQ(0, ::mkdir(dir.File(n).c_str(), 0700));
    MakeFile(dir.File(n) + "/t.dbf", "half");
  };
  // A full leftover name is the hidden prefix, process number, start time and six letters or
  // digits. It is removed as a directory with content and, on the next line, as a plain file.
  make_dir(gone + "4242-Ab3dE9");
  MakeFile(dir.File(gone + "4242-zzzzzz"), "half");
  MakeFile(dir.File(gone + "x0x0x0"), "older runs' form");
  MakeFile(dir.File(reused), "half");
  MakeFile(dir.File(own + "abcdef"), "older runs' form, alive");
  const std::vector<std::string> kept = {
      live,
      own + "abcdef",
      gone + "4242-abcde",                                     // too short
      gone + "4242-abcdefg",                                   // too long
      gone + "42x2-abcdef",                                    // no start time
      gone.substr(1) + "4242-abcdef",                          // not hidden
      ".u.dbf.new-" + std::to_string(child) + "-4242-abcdef",  // another name
      ".t.dbf.new-0-4242-abcdef",
      ".t.dbf.new--4242-abcdef",
      gone + "4242-abc-ef",
      gone + "link-ab",
  };
  for (const std::string& n : kept) {
    // The live one is already there as a directory.
    if (n != live) MakeFile(dir.File(n), "not a leftover");
  }
  ::unlink(dir.File(gone + "link-ab").c_str());
  ASSERT_EQ(0, ::symlink("t.dbf", dir.File(gone + "link-ab").c_str()));
  // The name has the exact form of a leftover, start time 9 and six letters, so only its being a
  // link keeps it.
  ASSERT_EQ(0, ::symlink("t.dbf", dir.File(gone + "9-linked").c_str()));
  std::vector<std::string> expected = kept;
  expected.push_back(gone + "9-linked");  // a symbolic link is never ours
  // Listing sorts its names, so both sides must be in the same order.
  std::sort(expected.begin(), expected.end());
  RemoveLeftovers(name);
  EXPECT_EQ(expected, Listing(dir.path()));
  EXPECT_EQ("not a leftover", Contents(dir.File(gone.substr(1) + "4242-abcdef")));
  RemoveScratchDirectory(dir.File(live));
}

}  // namespace
}  // namespace tabulon::platform
