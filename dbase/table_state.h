// The dBase IV driver's working state of one declared table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbase/dbf_file.h"
#include "dbase/dbt_file.h"
#include "dbase/field_map.h"
#include "storage/batch.h"
#include "storage/contract.h"

namespace tabulon::dbase {

struct DbaseTableState : storage::TableWork {
  std::string path;  // full path of the DBF file while open or being created

  // Options (option commands); reset by CLOSE.
  bool ext_errors = false;
  bool ignore_status = false;
  uint32_t buffers = 0;
  bool memos_off = false;

  std::vector<FieldBinding> fields;
  std::vector<MemoBinding> memos;
  uint32_t block_multiplier = 1;

  std::unique_ptr<DbfFile> dbf;
  std::unique_ptr<DbtFile> dbt;
  DbfAccess access;

  uint32_t current = 0;   // record last read or written, 0 when none
  uint32_t sequence = 0;  // record the read sequence stands at
  bool sequence_just_set = false;
  bool memos_loaded = false;
  bool library_ref = false;  // holds a reference of the engine library

  // Between STREAM and FLUSH: appends gather in batches (dbf_file.h).
  bool streaming = false;
  bool batch_open = false;  // the batch's locks are held
  storage::Batch batch;
  uint32_t discarded = 0;  // storage::kDiscardedRecordsProperty
};

}  // namespace tabulon::dbase
