// Fuzzes Watch: decode, render, and a result reporting each watched key in
// each of the three states in turn.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "proto/convert.h"
#include "proto/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = pb::decode_watch(bytes);
  if (!decoded) {
    FUZZ_CHECK(fuzz::is_decode_error_text(decoded.error().text));
    return 0;
  }
  FUZZ_CHECK(!pb::render(*decoded).empty());

  std::vector<WatchKeyState> states;
  // Watch has no conversion step here, so the keys come straight from the decoded message and
  // their number is not limited first.
  for (size_t i = 0; i < decoded->keys.size(); ++i) {
    std::string_view key = decoded->keys[i].key;
    switch (i % 3) {
      case 0:
        // The index becomes the value and the key's length the version: a five-byte key at index 3
        // reports U64 3 at version 5.
        states.push_back(WatchKeyChanged{KvEntry{std::string(key), KvValue{KvValue::U64{i}},
                                                 Versionstamp::from_version(key.size())}});
        break;
      case 1: states.push_back(WatchKeyChanged{std::nullopt}); break;
      default: states.push_back(WatchKeyUnchanged{}); break;
    }
  }
  pb::WatchOutput out = watch_output(states);
  // Unchanged keys get an output entry too, so the counts must match.
  FUZZ_CHECK(out.keys.size() == decoded->keys.size());
  fuzz::encode_and_render(out);
  return 0;
}
