// What the end-to-end tests share: the programs they run, scratch
// directories, starting and waiting for processes, the kinds this build has.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tabulon::e2e {

inline const std::string kTabulon = std::string(TABULON_BINARY_DIR) + "/app/tabulon";
inline const std::string kPython = "/usr/bin/python3";
inline const std::string kWorkbooks = std::string(TABULON_SOURCE_DIR) + "/app/tests/workbooks.py";

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A scratch directory per test, removed afterwards unless the test failed.
// In memory (/dev/shm) when asked and the machine has it: for runs that flush
// every commit where the disk's speed is not what is tested.
class Scratch {
 public:
  explicit Scratch(bool in_memory = false) {
    std::string tmpl = in_memory && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/tabulon-e2e-XXXXXX"
                                                                    : "/tmp/tabulon-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    if (!::testing::Test::HasFailure()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) std::perror("rm");
    }
  }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// A program started in dir, its output going to files.
struct Running {
  pid_t pid = -1;
  std::string out, err;
};

// Starts a program in dir with extra environment entries.
// as_nobody gives up root for the "nobody" user first (where the test runs
// as root).
inline Running Spawn(const std::vector<std::string>& argv, const std::string& dir,
                     const std::vector<std::string>& env = {}, bool as_nobody = false) {
  static int serial = 0;
  std::string base = dir + "/.run" + std::to_string(++serial);
  Running r{-1, base + ".out", base + ".err"};
  r.pid = ::fork();
  if (r.pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    int o = ::open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    for (const std::string& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    // No window system: a run that would need the main window says so.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(name);
    // Signals this process was started to ignore (a background job, nohup)
    // reach the program as to one started from a terminal.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    if (as_nobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(125);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return r;
}

// Waits for a started program.
inline Result Finish(const Running& running) {
  Result r;
  int status = 0;
  ::waitpid(running.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(running.out);
  r.err = ReadFile(running.err);
  return r;
}

// Runs a program in dir with extra environment entries; waits for it.
inline Result Run(const std::vector<std::string>& argv, const std::string& dir,
                  const std::vector<std::string>& env = {}) {
  return Finish(Spawn(argv, dir, env));
}

// The storage kinds this build has.
inline std::vector<std::string> BuiltKinds() {
  std::vector<std::string> kinds;
  std::stringstream ss(TABULON_BUILT_KINDS);
  std::string k;
  while (std::getline(ss, k, ',')) kinds.push_back(k);
  return kinds;
}

}  // namespace tabulon::e2e
