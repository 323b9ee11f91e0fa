/*
 * Builds and parses the store's keys and the binary form of a record. Each key is the root, one
 * letter for its kind, and then a user key, an id, or a time followed by one of these. Times are
 * written so that byte order equals time order, which lets a range read fetch what is due,
 * earliest first. The parsers return views into their argument, so the key or record bytes must
 * outlive the result.
 */
#include "etcd/layout.h"

#include <charconv>

namespace kv::etcd {

namespace {

void put_be64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t get_be64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  return v;
}

constexpr size_t kTime16 = 16;
// Flipping the top bit puts negative times before positive ones in unsigned order: -1 becomes
// 7fffffffffffffff and 0 becomes 8000000000000000.
constexpr uint64_t kSignFlip = uint64_t{1} << 63;

}  // namespace

std::string time16(int64_t ms) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint64_t v = static_cast<uint64_t>(ms) ^ kSignFlip;
  std::string out(kTime16, '0');
  for (size_t i = 0; i < kTime16; ++i) out[i] = kHex[(v >> (60 - 4 * i)) & 0xf];
  return out;
}

std::optional<int64_t> parse_time16(std::string_view text) {
  if (text.size() != kTime16) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // from_chars stops at the first non-hex character without an error, so the end must be checked
  // too.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<int64_t>(v ^ kSignFlip);
}

// The zero byte closes the prefix, so the keys of "a" and "ab" do not mix.
Layout::Layout(std::string_view prefix) : root_(prefix) { root_.push_back('\0'); }

std::string Layout::end() const {
  std::string out = root_;
  // Raising the closing byte from 0 to 1 gives the first key after everything under the root.
  out.back() = '\x01';
  return out;
}

std::string Layout::data(std::string_view key) const {
  std::string out;
  out.reserve(root_.size() + 1 + key.size());
  out.append(root_).push_back('d');
  out.append(key);
  return out;
}

std::optional<std::string_view> Layout::user_key(std::string_view etcd_key) const {
  if (etcd_key.size() <= root_.size() || etcd_key.substr(0, root_.size()) != root_ ||
      etcd_key[root_.size()] != 'd') {
    return std::nullopt;
  }
  return etcd_key.substr(root_.size() + 1);
}

std::string Layout::expiry(int64_t at_ms, std::string_view key) const {
  return root_ + "x" + time16(at_ms) + std::string(key);
}

// Range ends are exclusive, so the added millisecond takes in entries due exactly at now_ms.
std::string Layout::expiry_due_end(int64_t now_ms) const { return root_ + "x" + time16(now_ms + 1); }

std::optional<std::pair<int64_t, std::string_view>> Layout::parse_expiry(std::string_view etcd_key) const {
  const size_t head = root_.size() + 1;
  if (etcd_key.size() < head + kTime16 || etcd_key.substr(0, root_.size()) != root_ ||
      etcd_key[root_.size()] != 'x') {
    return std::nullopt;
  }
  auto at = parse_time16(etcd_key.substr(head, kTime16));
  if (!at) return std::nullopt;
  return std::pair{*at, etcd_key.substr(head + kTime16)};
}

std::string Layout::queued(int64_t due_ms, std::string_view id) const {
  return root_ + "q" + time16(due_ms) + std::string(id);
}

std::string Layout::queue_due_end(int64_t now_ms) const { return root_ + "q" + time16(now_ms + 1); }

bool Layout::is_queued(std::string_view etcd_key) const {
  return etcd_key.size() > root_.size() && etcd_key.substr(0, root_.size()) == root_ &&
         etcd_key[root_.size()] == 'q';
}

std::optional<std::pair<int64_t, std::string_view>> Layout::parse_queued(std::string_view etcd_key) const {
  const size_t head = root_.size() + 1;
  // Unlike an expiry entry, whose user key may be empty, a queue entry needs at least one byte of
  // id.
  if (!is_queued(etcd_key) || etcd_key.size() <= head + kTime16) return std::nullopt;
  auto due = parse_time16(etcd_key.substr(head, kTime16));
  if (!due) return std::nullopt;
  return std::pair{*due, etcd_key.substr(head + kTime16)};
}

std::string Layout::running(std::string_view id) const { return root_ + "r" + std::string(id); }

std::string Layout::marker(std::string_view id) const { return root_ + "c" + std::string(id); }

std::string encode_record(int64_t encoding, uint64_t version, int64_t expire_ms, std::string_view data) {
  std::string out;
  // The header is 18 bytes: a format byte, the encoding, and 8 each for version and expiry,
  // big-endian.
  out.reserve(18 + data.size());
  out.push_back('\x01');
  out.push_back(static_cast<char>(encoding));
  put_be64(out, version);
  put_be64(out, static_cast<uint64_t>(expire_ms));
  out.append(data);
  return out;
}

std::optional<RecordView> decode_record(std::string_view bytes) {
  if (bytes.size() < 18 || bytes[0] != '\x01') return std::nullopt;
  RecordView r;
  r.encoding = static_cast<uint8_t>(bytes[1]);
  r.version = get_be64(bytes.substr(2, 8));
  r.expire_ms = static_cast<int64_t>(get_be64(bytes.substr(10, 8)));
  r.data = bytes.substr(18);
  return r;
}

}  // namespace kv::etcd
