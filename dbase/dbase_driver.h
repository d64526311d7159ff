// The dBase IV storage kind ("dBase4"): a table kept as a DBF file with a
// DBT memo file beside it when the declaration has memos.
//
// Open modes:
//   deny none (64, 66)          shared, write-through, flushed after every
//                               write; writers lock (engine_library.h)
//   deny write, deny read       exclusive, buffered
//   compatibility, deny all     exclusive, write-through without flushes,
//                               or buffered when the option BUFFERS is not 0
// Every status the engine gives is mapped to a contract code by MapStatus.
#pragma once

#include "storage/contract.h"

namespace tabulon::dbase {

// The one driver object of the process.
storage::FileDriver* DbaseDriver();

}  // namespace tabulon::dbase
