// The JSON texts stored in the queue tables' backoff_schedule and
// keys_if_undelivered columns, as the enqueue path writes them.
//
// Grammar (compact: no spaces, no line breaks):
//   backoff_schedule    := "[" [ uint ("," uint)* ] "]"       delays in ms
//   keys_if_undelivered := "[" [ key ("," key)* ] "]"
//   key                 := "[" [ byte ("," byte)* ] "]"       byte: 0..255
//   uint, byte          := unsigned decimal integer
//
// Both forms are arrays of unsigned integers only, so they are written by
// hand here: nothing needs quoting or escaping.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// The retry delays of an enqueue without its own schedule.
inline constexpr std::array<uint32_t, 5> DEFAULT_BACKOFF_SCHEDULE = {100, 1000, 5000, 30000,
                                                                     60000};

// "[100,1000]"; "[]" when empty.
std::string backoff_schedule_json(std::span<const uint32_t> delays_ms);
// "[[1,2],[255]]" for the keys 01 02 and FF; "[]" when empty.
std::string keys_if_undelivered_json(std::span<const std::string_view> keys);

}  // namespace kv
