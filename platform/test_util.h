// Helpers for the platform and storage tests: temporary directories and
// child processes that hold a resource while the parent probes it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace tabulon::testing {

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tabulon-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    if (!path_.empty())
      (void)std::system(
          ("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process that runs `setup`, reports its result to the parent, then
// waits until the parent lets it end (Release or the destructor).
class Child {
 public:
  explicit Child(const std::function<int()>& setup) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      int rc = setup();
      (void)!::write(up[1], &rc, sizeof rc);
      char c;
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    result_fd_ = up[0];
    release_fd_ = down[1];
    if (::read(result_fd_, &result_, sizeof result_) != sizeof result_) result_ = -12345;
  }
  ~Child() { Release(); }
  int result() const { return result_; }
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_fd_);
    ::close(result_fd_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int result_fd_ = -1, release_fd_ = -1;
  int result_ = -12345;
};

// The whole content of a file ("" when it cannot be read).
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces a file's content with bytes.
inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs fn in a child process and returns its result (0..255).
inline int InChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() & 0xFF);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tabulon::testing
