// Private profile files (INI): "[section]" lines and "key=value" lines.
// A name without a directory lives in the user's configuration directory:
// $TABULON_CONFIG_DIR, else $XDG_CONFIG_HOME/tabulon, else ~/.config/tabulon.
// Sections and keys match regardless of letter case, as on Windows.
#pragma once

#include <string>

namespace tabulon::platform {

std::string ConfigDirectory();
// The file a profile name stands for (a bare name goes to ConfigDirectory()).
std::string ProfilePath(const std::string& name);
// The user's WIN.INI equivalent: ConfigDirectory() + "/win.ini".
std::string UserProfilePath();

std::string GetProfileString(const std::string& file, const std::string& section,
                             const std::string& key, const std::string& fallback);
// Writes key=value into section, creating file and section when missing.
// Returns 0 or an errno value.
int WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                       const std::string& value);

}  // namespace tabulon::platform
