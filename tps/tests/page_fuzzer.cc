// Feeds arbitrary bytes to the page, header and definition decoders. A
// damaged input must fail a check, never crash or run away; whatever decodes
// must encode and decode back to the same records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tps/definition.h"
#include "tps/file_header.h"
#include "tps/page_format.h"
#include "tps/record_kinds.h"

using namespace tabulon::tps;

namespace {

// The flat decoding of a page agrees with the record by record one: the same
// status, and on success the same header and records.
void SameAsFlat(std::string_view image, const Status& status, const DecodedPage& page) {
  std::string scratch;
  PageHeader header;
  FlatRecords flat;
  const Status flat_status = DecodePageImage(image, &scratch, &header, &flat);
  if (!(flat_status == status)) abort();
  if (!status.ok()) return;
  if (header.level != page.header.level || header.record_count != page.header.record_count ||
      flat.size() != page.records.size()) {
    abort();
  }
  for (size_t i = 0; i < flat.size(); ++i) {
    if (flat.key(i) != page.records[i].key() || flat.data(i) != page.records[i].data()) abort();
  }
}

void FuzzPage(std::string_view image) {
  // The first key alone never fails where the whole page decodes, and agrees.
  std::string scratch, first;
  bool has_first = false;
  const bool first_ok = FirstKeyOfImage(image, &scratch, &first, &has_first).ok();
  DecodedPage page;
  const Status status = DecodePageImage(image, &page);
  SameAsFlat(image, status, page);
  if (!status.ok()) return;
  if (!first_ok || has_first != !page.records.empty() ||
      (has_first && first != page.records[0].key())) {
    abort();
  }
  PageImageBuilder builder(page.header.level);
  for (size_t i = 0; i < page.records.size(); ++i) {
    builder.Add(page.records[i], page.children.empty() ? 0 : page.children[i]);
  }
  std::string again;
  const uint32_t estimate = SizeEstimate(page.records, page.header.level > 0);
  if (!builder.Finish(estimate, &again).ok()) return;  // too large to write back
  DecodedPage back;
  if (!DecodePageImage(again, &back).ok() || back.records != page.records ||
      back.children != page.children) {
    abort();
  }
}

void FuzzStream(std::string_view data) {
  if (data.size() < 3) return;
  const uint32_t count = static_cast<uint8_t>(data[0]) | (static_cast<uint8_t>(data[1]) << 8);
  const bool index = (data[2] & 1) != 0;
  std::vector<TpsRecord> records;
  const Status status = DecodeRecordStream(data.substr(3), count, index, &records);
  FlatRecords flat;
  if (!(DecodeRecordStream(data.substr(3), count, index, &flat) == status)) abort();
  if (status.ok()) {
    if (flat.size() != records.size()) abort();
    for (size_t i = 0; i < flat.size(); ++i) {
      if (flat.key(i) != records[i].key() || flat.data(i) != records[i].data()) abort();
    }
  }
  std::string packed, body;
  if (PackBody(data, &packed)) {
    if (!UnpackBody(packed, data.size(), &body).ok() || body != data) abort();
  }
  (void)UnpackBody(data, count, &body);
}

void FuzzHeader(std::string_view data) {
  FileHeader h;
  if (!h.DecodeFrom(reinterpret_cast<const uint8_t*>(data.data()), data.size())) return;
  int k = 0;
  uint32_t size = 0;
  for (PageNumber n = -2; n < 64; ++n) (void)h.LookupPage(n, &k, &size);
  (void)h.DataEnd();
}

void FuzzDefinition(std::string_view data) {
  TableDefinition def;
  if (DecodeDefinition(data, &def)) {
    if (!CheckDefinition(EncodeDefinition(def), def)) abort();
  }
  (void)CheckDefinition(data, def);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      FuzzPage(in.substr(0, in.size() / 256 * 256));
      break;
    case 1:
      FuzzStream(in);
      break;
    case 2:
      FuzzHeader(in);
      break;
    default:
      FuzzDefinition(in);
      break;
  }
  return 0;
}
