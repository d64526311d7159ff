// The TOPSPEED storage kind: the FileDriver that keeps a declared table in a
// TopSpeed file (see tps_table.h for what each operation does).
#pragma once

#include "storage/contract.h"

namespace tabulon::tps {

// The process's one TopSpeed driver; its name is "TOPSPEED".
storage::FileDriver* TopSpeedDriver();

}  // namespace tabulon::tps
