/*
 * Writes the JSON text of two queue columns by hand, a flat array of delays and an array of byte
 * arrays; a comma goes before each element but the first, so an empty list gives [].
 */
#include "sqlite/queue_json.h"

#include <charconv>

namespace kv {

namespace {

void append_uint(std::string& out, uint32_t n) {
  char buf[10];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 10 digits always suffice for 32 bits
  out.append(buf, end);
}

}  // namespace

std::string backoff_schedule_json(std::span<const uint32_t> delays_ms) {
  std::string out = "[";
  for (size_t i = 0; i < delays_ms.size(); ++i) {
    if (i) out.push_back(',');
    append_uint(out, delays_ms[i]);
  }
  out.push_back(']');
  return out;
}

std::string keys_if_undelivered_json(std::span<const std::string_view> keys) {
  std::string out = "[";
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k) out.push_back(',');
    out.push_back('[');
    for (size_t i = 0; i < keys[k].size(); ++i) {
      if (i) out.push_back(',');
      // Without the cast a signed char would turn \xff into a huge number instead of 255.
      append_uint(out, static_cast<uint8_t>(keys[k][i]));
    }
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

}  // namespace kv
