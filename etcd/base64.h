// Base64 (RFC 4648, with padding): the form etcd's JSON gateway gives
// keys and values in.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::etcd {

std::string base64_encode(std::string_view bytes);
// None for text that is not padded base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kv::etcd
