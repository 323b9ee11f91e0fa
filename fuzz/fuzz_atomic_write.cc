// Fuzzes AtomicWrite: decode, render, convert against a fixed clock, and
// both kinds of result.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "proto/convert.h"
#include "proto/decode.h"

// A request that fails to decode or convert ends the run with 0, once its error is shown to carry
// a proper text. Only a converted request reaches the limit checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = pb::decode_atomic_write(bytes);
  if (!decoded) {
    FUZZ_CHECK(fuzz::is_decode_error_text(decoded.error().text));
    return 0;
  }
  FUZZ_CHECK(!pb::render(*decoded).empty());
  auto write = convert_atomic_write(*decoded, fuzz::fixed_clock);
  if (!write) {
    FUZZ_CHECK(convert_error_text(write.error()) != "?");
    return 0;
  }

  // These numbers repeat the limits in proto/convert.cc, so a limit changed there has to be
  // changed here too.
  FUZZ_CHECK(write->checks.size() <= 10);
  FUZZ_CHECK(write->mutations.size() + write->enqueues.size() <= 1000);
  for (const Mutation& m : write->mutations) {
    FUZZ_CHECK(m.key.size() <= 2048);
    // Wire values 0 and -1 convert to no expiry, so one that is present is positive.
    FUZZ_CHECK(!m.expire_at || m.expire_at->ms > 0);
  }
  for (const Enqueue& e : write->enqueues) {
    FUZZ_CHECK(e.payload.size() <= 65536 && e.keys_if_undelivered.size() <= 10);
    FUZZ_CHECK(e.deadline.ms >= 0 && e.deadline.ms <= fuzz::fixed_clock().ms + 2592000000);
    FUZZ_CHECK(!e.backoff_schedule || !e.backoff_schedule->empty());
  }
  fuzz::encode_and_render(atomic_write_output(std::nullopt));
  // The output message views the versionstamp inside `commit`, so it must be a local that outlives
  // the rendering.
  WriteCommit commit{Versionstamp::from_version(write->mutations.size())};
  fuzz::encode_and_render(atomic_write_output(commit));
  return 0;
}
