// Where one database lives in etcd's key space, and how its records are
// stored. Every key of the database `prefix` starts with `prefix` 0x00, so
// no two prefixes overlap and one range ([prefix 0x00, prefix 0x01)) holds
// all of it:
//
//   R "m"                       the data version, in decimal
//   R "d" key                   the record of a key (encode_record)
//   R "x" time16 key            expiry index: the key expires at time16
//   R "q" time16 id             a queued message, due at time16
//   R "r" id                    a running (handed-out) message
//   R "c" id                    a commit marker: the version that commit
//                               wrote, under a lease that ends it
//
// with R = prefix 0x00 and time16 a millisecond instant as 16 hex digits
// that sort like the signed number.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/interface.h"

namespace kv::etcd {

class Layout {
 public:
  explicit Layout(std::string_view prefix);

  std::string begin() const { return root_; }
  std::string end() const;  // the end of everything under the prefix

  std::string meta() const { return root_ + "m"; }
  std::string data(std::string_view key) const;
  std::string data_begin() const { return root_ + "d"; }
  std::string data_end() const { return root_ + "e"; }
  // The database key of a data key; none for a key of another kind.
  std::optional<std::string_view> user_key(std::string_view etcd_key) const;

  std::string expiry(int64_t at_ms, std::string_view key) const;
  std::string expiry_begin() const { return root_ + "x"; }
  std::string expiry_end() const { return root_ + "y"; }
  // Just past every expiry index entry due at or before `now_ms`.
  std::string expiry_due_end(int64_t now_ms) const;
  // The instant and key of an expiry index entry.
  std::optional<std::pair<int64_t, std::string_view>> parse_expiry(std::string_view etcd_key) const;

  std::string queued(int64_t due_ms, std::string_view id) const;
  std::string queue_begin() const { return root_ + "q"; }
  std::string queue_end() const { return root_ + "r"; }
  std::string queue_due_end(int64_t now_ms) const;
  // The due instant and id of a queued message's key.
  std::optional<std::pair<int64_t, std::string_view>> parse_queued(std::string_view etcd_key) const;
  bool is_queued(std::string_view etcd_key) const;

  std::string running(std::string_view id) const;
  std::string running_begin() const { return root_ + "r"; }
  std::string running_end() const { return root_ + "s"; }

  std::string marker(std::string_view id) const;

 private:
  std::string root_;
};

// 16 hex digits that sort like the signed value.
std::string time16(int64_t ms);
std::optional<int64_t> parse_time16(std::string_view text);

// A key's record: format byte 1, the encoding number, the version that
// wrote it (8 bytes, big-endian), its expiry instant in ms (8 bytes,
// big-endian two's complement, -1 for none), then the value's bytes.
struct RecordView {
  int64_t encoding = 0;
  uint64_t version = 0;
  int64_t expire_ms = -1;
  std::string_view data;
};
std::string encode_record(int64_t encoding, uint64_t version, int64_t expire_ms, std::string_view data);
std::optional<RecordView> decode_record(std::string_view bytes);

}  // namespace kv::etcd
