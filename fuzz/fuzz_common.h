// Shared by the fuzz targets: invariant checks that abort (so libFuzzer
// records the input), a fixed clock, and a sink that encodes and renders a
// result message so those paths run on every converted request.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "proto/encode.h"
#include "proto/render.h"
#include "proto/time.h"

#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

namespace kv::fuzz {

inline UtcTimestamp fixed_clock() { return UtcTimestamp{1700000000000}; }

inline bool is_decode_error_text(std::string_view text) {
  return text.starts_with("failed to decode Protobuf message: ");
}

template <class Output>
void encode_and_render(const Output& m) {
  pb::EncodedBytes e = pb::encode(m);
  FUZZ_CHECK(e.data != nullptr);
  FUZZ_CHECK(e.size == pb::encoded_size(m));
  FUZZ_CHECK(!pb::render(m).empty());
}

}  // namespace kv::fuzz
