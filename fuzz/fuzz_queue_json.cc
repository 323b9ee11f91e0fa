// libFuzzer target: the readers of the queue tables' JSON columns
// (backoff_schedule, keys_if_undelivered) on arbitrary text must never
// crash or throw; a rejection always carries a description, and whatever
// they accept reads back the same after the compact writers wrote it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "engine/queue_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so any overread hits the sanitizer.
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto schedule = kv::read_backoff_schedule(text);
  if (!schedule.ok()) {
    FUZZ_CHECK(!schedule.error().description.empty());
  } else if (schedule->has_value()) {
    const std::string written = kv::remaining_schedule_json(**schedule);
    auto again = kv::read_backoff_schedule(written);
    FUZZ_CHECK(again.ok() && again->has_value() && **again == **schedule);
  }

  auto keys = kv::read_keys_if_undelivered(text);
  if (!keys.ok()) {
    FUZZ_CHECK(!keys.error().description.empty());
  } else {
    const std::vector<std::string_view> views(keys->begin(), keys->end());
    const std::string written = kv::keys_if_undelivered_json(views);
    auto again = kv::read_keys_if_undelivered(written);
    FUZZ_CHECK(again.ok() && *again == *keys);
  }
  return 0;
}
