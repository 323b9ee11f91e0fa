// UtcTimestamp: a UTC instant as whole milliseconds since the Unix epoch.
// Every signed 64-bit millisecond count is representable, so conversion to
// and from request milliseconds is exact and cannot fail.
#pragma once

#include <compare>
#include <cstdint>

namespace kv {

struct UtcTimestamp {
  int64_t ms = 0;
  auto operator<=>(const UtcTimestamp&) const = default;
};

// The wall clock (CLOCK_REALTIME), truncated to whole milliseconds.
UtcTimestamp utc_now();

}  // namespace kv
