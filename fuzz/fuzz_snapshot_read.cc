// Fuzzes SnapshotRead: decode, render, convert, and the result of a read
// that found one entry per converted range.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "proto/convert.h"
#include "proto/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = pb::decode_snapshot_read(bytes);
  if (!decoded) {
    FUZZ_CHECK(fuzz::is_decode_error_text(decoded.error().text));
    return 0;
  }
  FUZZ_CHECK(!pb::render(*decoded).empty());
  auto ranges = convert_snapshot_read(*decoded);
  if (!ranges) return 0;

  FUZZ_CHECK(ranges->size() <= 10);
  uint64_t total = 0;
  std::vector<ReadRangeOutput> outputs(ranges->size());
  for (size_t i = 0; i < ranges->size(); ++i) {
    const ReadRange& r = (*ranges)[i];
    // The wire limit is signed and the converted one unsigned, so a negative limit let through
    // would show up as a huge number in `total`. 2049 is the longest range bound the conversion
    // accepts.
    FUZZ_CHECK(r.limit >= 1 && r.start.size() <= 2049 && r.end.size() <= 2049);
    total += r.limit;
    KvValue value;
    // The index picks the value kind, so three or more ranges send a V8, a raw and a U64 value
    // through the encoder in one message.
    switch (i % 3) {
      case 0: value.v = KvValue::V8{std::string(r.end)}; break;
      case 1: value.v = KvValue::Raw{std::string(r.start)}; break;
      default: value.v = KvValue::U64{r.limit}; break;
    }
    outputs[i].entries.push_back(
        KvEntry{std::string(r.start), std::move(value), Versionstamp::from_version(r.limit)});
  }
  FUZZ_CHECK(total <= 1000);
  // The message views keys and values held in `outputs`, which therefore stays alive until
  // rendering is done.
  fuzz::encode_and_render(snapshot_read_output(outputs));
  return 0;
}
