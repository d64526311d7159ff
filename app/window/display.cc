/*
 * Finds out whether an X or Wayland display server accepts connections, going by the environment
 * variables that name it. DisplayReachable tries DISPLAY first and WAYLAND_DISPLAY after it; each
 * name is turned into a socket address, and a probe connects and closes again without sending
 * anything.
 */
#include "app/window/display.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tabulon::window {

namespace {

// Applies to each address of a host in turn, so a host with three silent addresses can take 6
// seconds; the name lookup is not covered.
constexpr int kConnectTimeoutMs = 2000;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A Unix socket by path; abstract: the Linux abstract name space.
bool UnixAnswers(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  // Keeps one byte free for the terminating NUL of a path.
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // An abstract name starts with a NUL and ends where the length says, so a trailing NUL would
  // become part of the name; a path counts its terminator.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                  path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return ok;
}

// A TCP port, waiting at most kConnectTimeoutMs for the connection.
bool TcpAnswers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      // Writable just means that the attempt has ended; SO_ERROR tells whether it succeeded. A
      // timeout makes poll return 0.
      ok = ::poll(&p, 1, kConnectTimeoutMs) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace

bool XDisplayAnswers(const std::string& display) {
  // [host]:number[.screen]
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos || colon + 1 >= display.size()) return false;
  const std::string host = display.substr(0, colon);
  char* end = nullptr;
  const long number = std::strtol(display.c_str() + colon + 1, &end, 10);
  // 59535 is the highest number whose port, 6000 + 59535 = 65535, still exists.
  if (end == display.c_str() + colon + 1 || number < 0 || number > 59535) return false;
  if (host.empty() || host == "unix") {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    return UnixAnswers(socket, false) || UnixAnswers(socket, true);
  }
  // "host:10.0" gives port 6010; strtol stops at the screen part.
  return TcpAnswers(host, 6000 + static_cast<int>(number));
}

bool WaylandDisplayAnswers(const std::string& display) {
  if (display.empty()) return false;
  if (display[0] == '/') return UnixAnswers(display, false);
  const std::string dir = Env("XDG_RUNTIME_DIR");
  return !dir.empty() && UnixAnswers(dir + "/" + display, false);
}

bool DisplayReachable() {
  // A platform chosen explicitly may need no display, as "offscreen" does, so nothing is probed.
  if (!Env("QT_QPA_PLATFORM").empty()) return true;
  const std::string x = Env("DISPLAY");
  if (!x.empty() && XDisplayAnswers(x)) return true;
  const std::string wayland = Env("WAYLAND_DISPLAY");
  return !wayland.empty() && WaylandDisplayAnswers(wayland);
}

}  // namespace tabulon::window
