// The files a run reads and writes, looked at before anything is written:
// no two of them may be one file, and the directories of those it creates
// must take new files.
#pragma once

#include <string>

#include "app/records.h"
#include "app/session.h"

namespace tabulon::app {

// "" when the run's files are fit for it, else the message that says why
// not (naming both files when two are one).
std::string CheckRunFiles(const RunSettings& settings, Kind kind);

}  // namespace tabulon::app
