// The driver of a storage kind whose engine this program was built without:
// every operation but CLOSE ends with 80 ("Unsupported File Driver Function").
#pragma once

#include "storage/contract.h"

namespace tabulon::app {

// One placeholder per missing kind; name is what Name() reports.
storage::FileDriver* PlaceholderDriver(const char* name);

}  // namespace tabulon::app
