// Files as the table engines need them: open or create with an access and a
// sharing mode, positioned reads and writes, size, cut, flush to disk, and
// byte-range locks that never wait.
//
// Every call returns 0 on success or a positive errno value; nothing throws.
// Locks are open-file-description locks: they belong to one File (one handle),
// conflict with the locks of every other File, also inside one process, and go
// away when that File is closed -- not when another handle of the same file is.
//
// The sharing part of an open mode is emulated with shared locks on a few
// bytes at 2^62 (see file.cc); offsets from 2^62 up are reserved for it and
// Lock/Unlock refuse them (EINVAL). A file the process may not write can only
// be locked shared: such locks keep writers out but not each other.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabulon::platform {

// The access part of an open mode.
enum class Access : int { kRead = 0, kWrite = 1, kReadWrite = 2 };

// The sharing part of an open mode: what other handles may do meanwhile.
// kCompat behaves as kDenyNone.
enum class Share : int {
  kCompat = 0x00,
  kDenyAll = 0x10,
  kDenyWrite = 0x20,
  kDenyRead = 0x30,
  kDenyNone = 0x40,
};

// Result of a lock attempt that another handle refused.
inline constexpr int kLockBusy = EAGAIN;

// One piece of a gathered write: bytes that stay alive until it returns.
struct WritePiece {
  const void* data;
  size_t size;
};
// The most pieces one system call of File::WriteGatheredAt or
// File::ReadScatteredAt takes (the system allows more; more pieces per call
// save no time that can be measured, and their lists cost memory).
inline constexpr size_t kMaxIoPieces = 64;
// One piece of a scattered read: room for size bytes.
struct ReadPiece {
  void* data;
  size_t size;
};

class File {
 public:
  File() = default;
  ~File();  // closes
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens an existing file. A sharing conflict with another open handle gives
  // EACCES (the engines report it as "Access Denied"); an exclusive lock that
  // another program holds over the whole file gives kLockBusy; a directory
  // gives EISDIR.
  int Open(const std::string& path, Access access, Share share);
  // Creates a file, or empties an existing one, and opens it.
  int Create(const std::string& path, Access access, Share share);
  // Creates the file only when it does not exist (EEXIST otherwise), and
  // flushes the directory that now holds its name.
  int CreateNew(const std::string& path, Access access, Share share);
  void Close();
  bool is_open() const { return fd_ >= 0; }

  // Reads up to n bytes at offset; *got tells how many arrived (short at end of file).
  int ReadAt(uint64_t offset, void* data, size_t n, size_t* got) const;
  // Reads up to the pieces' total size at offset into the pieces, one after
  // another, in one system call (at most kMaxIoPieces pieces); *got tells
  // how many bytes arrived (short at end of file).
  int ReadScatteredAt(uint64_t offset, const ReadPiece* pieces, size_t count, size_t* got) const;
  // Writes all n bytes at offset or fails (a short write gives ENOSPC).
  int WriteAt(uint64_t offset, const void* data, size_t n);
  // Writes the pieces one after another from offset, all of them or fails
  // (a short write gives ENOSPC): one system call for every kMaxIoPieces
  // pieces, more only when the system takes fewer bytes than asked.
  int WriteGatheredAt(uint64_t offset, const WritePiece* pieces, size_t count);
  int Size(uint64_t* size) const;
  int Truncate(uint64_t size);
  int Sync();  // data to disk (fdatasync); see TABULON_FAIL_SYNC in file.cc
  // Starts writing [offset, offset + n) to disk without waiting for it, so
  // that a later Sync has less to wait for. Promises nothing about
  // durability; a file system that cannot do it ignores it (0).
  int StartWriteBack(uint64_t offset, uint64_t n);
  // Gives the file an owner and group, as far as this process may, then the
  // permission bits (after the owner, which may clear set-id bits). The
  // owner and group are best effort; the result is that of the mode.
  int CopyOwnerAndMode(uint32_t owner, uint32_t group, uint32_t mode);
  // Maps the whole file read-only into memory, its pages read ahead at once
  // (they join the process's memory as they are first read); *data stays
  // valid after Close, until UnmapFile. An empty file
  // gives a null *data. While mapped, a file that another process cuts
  // short faults on reads past its new end (SIGBUS): keep a mapping only
  // as long as it is read, and copy what must stay.
  int MapReadOnly(const void** data, uint64_t* size) const;

  // Takes an exclusive lock on [offset, offset + length) without waiting:
  // kLockBusy when another handle holds any byte of it. Unlike Windows, a
  // handle may lock bytes it already holds (no error), and Unlock may release
  // any part of what it holds.
  int Lock(uint64_t offset, uint64_t length);
  int Unlock(uint64_t offset, uint64_t length);

  // True when another handle of this layer has the file open with write
  // access (its "may write" sharing byte). A program that does not go
  // through this layer is not seen.
  bool OthersMayWrite() const;

  Access access() const { return access_; }
  const std::string& path() const { return path_; }

 private:
  int OpenWith(const std::string& path, Access access, Share share, int flags);

  int fd_ = -1;
  Access access_ = Access::kRead;
  bool writable_fd_ = false;  // the descriptor itself was opened for writing
  std::string path_;
};

// Undoes File::MapReadOnly.
void UnmapFile(const void* data, uint64_t size);
// Gives back the memory of the whole pages within [data, data + size) of a
// mapping of File::MapReadOnly that were read: a later read of them reads
// the file again.
void DropMappedPages(const void* data, uint64_t size);
int DeleteFile(const std::string& path);
// Flushes the directory that holds path to disk, so that a name made,
// moved or removed there lasts through a power cut. A file system that
// cannot flush directories gives 0.
int SyncDirectoryOf(const std::string& path);
// Renames from to to, replacing an existing to in one step (both in one
// file system), then flushes to's directory (whether that flush worked is
// not told: the rename is done).
int RenameFile(const std::string& from, const std::string& to);  // see TABULON_FAIL_RENAME
// Moves from to to only while no file has the name to (both in one file
// system): EEXIST, and from left where it is, when the name is taken. The
// file appears under its new name whole, in one step; to's directory is
// flushed as by RenameFile.
int MoveToFreeName(const std::string& from, const std::string& to);
// A new empty directory next to path (in the same directory, so that what is
// built in it can be moved into place in one step), named after path's last
// part and this process: ".NAME.new-PID-START-XXXXXX" (START the process's
// start time, so that a later process of the same number is told apart).
// What killed builds of path's name left is removed first
// (RemoveLeftovers). RemoveScratchDirectory takes it away with the files in
// it.
int MakeScratchDirectory(const std::string& path, std::string* dir);
void RemoveScratchDirectory(const std::string& dir);
// Removes what killed builds of path left beside it (beside the file it
// leads to, for a symbolic link): the scratch directories and hidden files
// named ".NAME.new-PID-START-XXXXXX" (or, from older runs,
// ".NAME.new-PID-XXXXXX") after its last part, whose process no longer runs
// or whose number another process has since. Nothing else is touched; what
// cannot be removed stays.
void RemoveLeftovers(const std::string& path);

// A new file that reaches its name only whole, and that a kill while it is
// built leaves nowhere. Where the file system allows it, the file is made
// without a name in the directory of its name, and linked to the name once
// it is built: a kill before leaves nothing. Elsewhere it is built in a
// scratch directory beside its name (MakeScratchDirectory), which a later
// run removes once the killed process is gone. Either way the builder
// opens the file by build_path(), writes and flushes it and closes it; then
// PlaceAtFreeName or Replace gives it its name. What was not placed goes
// away with the NewFile.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();  // Discard
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Starts the file that is to have the name path (in an existing
  // directory): unnamed where the file system can make such files, else in
  // a scratch directory. Leftovers of path's killed builds are removed
  // first. 0, or the errno of the refusal.
  int Begin(const std::string& path);
  // Starts it in a scratch directory, as on a file system without unnamed
  // files.
  int BeginInScratchDirectory(const std::string& path);
  // The name the builder opens the file by while it builds it (for an
  // unnamed file, its descriptor's entry under /proc/self/fd).
  const std::string& build_path() const { return build_path_; }
  bool unnamed() const { return fd_ >= 0; }

  // Flushes the file and gives it its name while no file has that name,
  // then flushes the directory: EEXIST, and nothing changed, when the name
  // is taken. Counts as a rename for TABULON_FAIL_RENAME (file.cc).
  int PlaceAtFreeName();
  // Replacing an existing file takes two steps, so that two files can be
  // replaced close together: Stage flushes the file and gives it a hidden
  // name of its own beside its name (".NAME.new-PID-START-XXXXXX"; a file
  // in a scratch directory has one already); Replace moves it over the name
  // in one step and flushes the directory (RenameFile), staging it first
  // when that was not done. A kill between the two leaves only the hidden
  // file, for RemoveLeftovers.
  int Stage();
  int Replace();
  // Takes away what was not placed.
  void Discard();

 private:
  std::string path_;        // the name it is to have
  std::string build_path_;  // where the builder opens it
  std::string staged_;      // its hidden name once staged
  std::string scratch_;     // its scratch directory, if built in one
  int fd_ = -1;             // the unnamed file
  bool placed_ = false;
};
bool FileExists(const std::string& path);

// What the system says of a path, symbolic links followed.
struct FileStatus {
  bool exists = false;
  bool regular = false;
  bool directory = false;
  uint32_t mode = 0;  // permission bits, set-id and sticky bits included
  uint32_t owner = 0;
  uint32_t group = 0;
  uint64_t links = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};
// 0 with out->exists false when nothing is there (ENOENT, ENOTDIR), else the
// errno of a refused look-up.
int StatFile(const std::string& path, FileStatus* out);
// The path a name stands for once the symbolic links of its last part are
// followed (at most 40): a link that leads nowhere gives the path it names,
// where a new file would appear. A name that is no link is given back.
int FollowLinks(const std::string& path, std::string* out);
// 0 when this process may create and remove files in dir ("" is the
// current directory), else the errno that says why not.
int CheckDirectoryWritable(const std::string& dir);
// The system's own text for an errno value ("No space left on device").
std::string SystemErrorText(int err);
bool DirectoryExists(const std::string& path);
std::string CurrentDirectory();
// Makes name absolute against the current directory and removes "." and ".."
// parts, without touching the file system. EINVAL for an empty name.
int FullPath(std::string_view name, std::string* out);
// The directory holding path ("" when it has none) and the last part.
std::string DirectoryOf(std::string_view path);
std::string BaseName(std::string_view path);

// Finds an existing file whose name equals path's last part regardless of
// letter case, in path's directory: path itself when it exists, else the first
// case-insensitive match, else "" (nothing there).
std::string FindIgnoringCase(const std::string& path);

}  // namespace tabulon::platform
