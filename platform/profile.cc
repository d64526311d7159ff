/*
 * Gets and sets single values in INI-style text files, keeping no state between calls: each get or
 * set resolves the name with ProfilePath and reads the whole file again. Reader and writer share
 * the same line parsers, so they agree on what counts as a section or a key. A write edits the
 * list of lines in memory, then puts a complete new file in place of the old one, which leaves
 * other lines and comments in their order.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace tabulon::platform {
namespace {

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// The lengths are compared first because a string_view has no terminator to stop strncasecmp.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "[name]" gives name; anything else gives false.
bool SectionName(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  // The first ] ends the name and the rest of the line is ignored, so "[Main] x" gives Main.
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

// "key=value" gives key and value; a line without "=" gives false.
bool KeyValue(std::string_view line, std::string_view* key, std::string_view* value) {
  // Only the first = splits the line: "a=b=c" gives key a and value "b=c".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view k = Trim(line.substr(0, eq));
  // A commented-out entry such as "; a=b" contains = but must not count as a key.
  if (k.empty() || k.front() == ';') return false;
  *key = k;
  *value = Trim(line.substr(eq + 1));
  return true;
}

std::vector<std::string> ReadLines(const std::string& path, bool* exists) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  *exists = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode keeps the \r of a Windows line end; dropping it here lets the writer add \r\n to
    // each line without doubling it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

int MakeDirectories(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  int rc = MakeDirectories(DirectoryOf(dir));
  if (rc != 0) return rc;
  // Another process may create the directory after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

std::string ConfigDirectory() {
  const char* dir = std::getenv("TABULON_CONFIG_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/tabulon";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.config/tabulon";
}

std::string ProfilePath(const std::string& name) {
  std::string path = name.find('/') != std::string::npos ? name : ConfigDirectory() + "/" + name;
  // Names from Windows come in any letter case; use a file that is there.
  std::string found = FindIgnoringCase(path);
  return found.empty() ? path : found;
}

std::string UserProfilePath() { return ProfilePath("win.ini"); }

std::string GetProfileString(const std::string& file, const std::string& section,
                             const std::string& key, const std::string& fallback) {
  bool exists = false;
  std::vector<std::string> lines = ReadLines(ProfilePath(file), &exists);
  bool inside = false;
  for (const std::string& line : lines) {
    std::string_view name, k, v;
    if (SectionName(line, &name)) {
      // Recomputed at each header, so a section that appears twice is searched in both places and
      // the first matching key wins.
      inside = SameName(name, Trim(section));
      continue;
    }
    if (inside && KeyValue(line, &k, &v) && SameName(k, Trim(key))) {
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  // Reached for a missing file, section or key; an entry "key=" returns an empty string instead.
  return fallback;
}

int WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                       const std::string& value) {
  if (Trim(section).empty() || Trim(key).empty()) return EINVAL;
  // These characters would change how the line is parsed later: a line break would split the
  // entry, and ] would end the section name early.
  if (value.find_first_of("\r\n") != std::string::npos ||
      key.find_first_of("=\r\n[") != std::string::npos ||
      section.find_first_of("]\r\n") != std::string::npos)
    return EINVAL;
  const std::string path = ProfilePath(file);
  bool exists = false;
  std::vector<std::string> lines = ReadLines(path, &exists);

  // Find the section and the key within it.
  const std::string entry = std::string(Trim(key)) + "=" + value;
  int section_at = -1, key_at = -1, section_end = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    std::string_view name, k, v;
    if (SectionName(lines[i], &name)) {
      // The next header ends the search, so only the first section of this name is edited.
      if (section_at >= 0) break;
      if (SameName(name, Trim(section))) section_at = i;
      continue;
    }
    if (section_at >= 0) {
      if (!Trim(lines[i]).empty()) section_end = i;
      if (key_at < 0 && KeyValue(lines[i], &k, &v) && SameName(k, Trim(key))) key_at = i;
    }
  }
  if (key_at >= 0) {
    lines[key_at] = entry;
  } else if (section_at >= 0) {
    // A new key goes after the last non-blank line, ahead of the blank lines before the next
    // section. With the header at 1, keys at 2 and 3 and a blank line at 4, it is inserted at 4.
    int at = (section_end >= 0 ? section_end : section_at) + 1;
    lines.insert(lines.begin() + at, entry);
  } else {
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
    lines.push_back("[" + std::string(Trim(section)) + "]");
    lines.push_back(entry);
  }

  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";

  // Write a whole new file beside the old one and rename it over: a crash or
  // a full disk leaves the old file as it was.
  const std::string dir = DirectoryOf(path);
  if (int rc = MakeDirectories(dir); rc != 0) return rc;
  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // mkstemp fills in the X's in place, hence the writable, terminated copy of the path.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return errno;
  struct stat st;
  // mkstemp creates the file with owner-only access, so the old file's mode is copied, or a new
  // file gets the usual default: umask 022 gives 0644.
  if (exists && ::stat(path.c_str(), &st) == 0)
    ::fchmod(fd, st.st_mode & 07777);
  else
    ::fchmod(
        fd, 0666 & ~[] {
          // The umask can only be read by setting it, so it is put back at once.
          mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
  size_t done = 0;
  int rc = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that makes no progress becomes an error, or the loop would never end.
      rc = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename makes it the real file.
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::rename(name.data(), path.c_str()) != 0) rc = errno;
  if (rc != 0) ::unlink(name.data());
  return rc;
}

}  // namespace tabulon::platform
