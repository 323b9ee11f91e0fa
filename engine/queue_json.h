// The JSON texts stored in the queue tables' backoff_schedule and
// keys_if_undelivered columns: the compact forms the enqueue path writes,
// and readers that accept any valid JSON of the right shape (files written
// by other programs may hold spaces, line breaks or escapes).
//
// Grammar of the written forms (compact: no spaces, no line breaks):
//   backoff_schedule    := "[" [ uint ("," uint)* ] "]"       delays in ms
//   keys_if_undelivered := "[" [ key ("," key)* ] "]"
//   key                 := "[" [ byte ("," byte)* ] "]"       byte: 0..255
//   uint, byte          := unsigned decimal integer
//
// Both forms are arrays of unsigned integers only, so they are written by
// hand here: nothing needs quoting or escaping. The readers also accept
// `null` for backoff_schedule (no retries), and uint up to 2^64 - 1.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"

namespace kv {

// The retry delays of an enqueue without its own schedule.
inline constexpr std::array<uint32_t, 5> DEFAULT_BACKOFF_SCHEDULE = {100, 1000, 5000, 30000,
                                                                     60000};

// "[100,1000]"; "[]" when empty.
std::string backoff_schedule_json(std::span<const uint32_t> delays_ms);
// The same form for the delays left of a schedule read back (64-bit).
std::string remaining_schedule_json(std::span<const uint64_t> delays_ms);
// "[[1,2],[255]]" for the keys 01 02 and FF; "[]" when empty.
std::string keys_if_undelivered_json(std::span<const std::string_view> keys);

// Why a stored column could not be read: the JSON parser's own message
// for text that is not JSON, or a description of the first value of the
// wrong type or range.
struct QueueJsonError {
  std::string description;
};

// A backoff_schedule text: none for `null`, otherwise the delays in order.
[[nodiscard]] Result<std::optional<std::vector<uint64_t>>, QueueJsonError> read_backoff_schedule(
    std::string_view text);
// A keys_if_undelivered text: the keys' bytes in order. The caller treats
// an empty text (no keys) before calling; here it is malformed JSON.
[[nodiscard]] Result<std::vector<std::string>, QueueJsonError> read_keys_if_undelivered(
    std::string_view text);

}  // namespace kv
