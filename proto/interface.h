// The request and result types shared by the binding layer, the database
// service and the storage engine.
//
// Request types (ReadRange, Check, Mutation, Enqueue, AtomicWrite) hold
// std::string_view views into the caller's request bytes: the caller keeps
// those bytes alive until the request has been served. Result types
// (KvEntry, ReadRangeOutput) own their bytes.
//
// Byte strings are std::string / std::string_view; their comparison
// (char_traits<char>) is memcmp order, the key order of the whole system.
//
// Thread-safety: plain value types.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/time.h"

namespace kv {

// 10 bytes: the 64-bit commit version big-endian, then two zero bytes.
// Byte-wise order is commit order.
struct Versionstamp {
  std::array<uint8_t, 10> bytes{};

  static Versionstamp from_version(uint64_t version);
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  auto operator<=>(const Versionstamp&) const = default;
};

// Encoding numbers, the same on the wire and in the `v_encoding` column.
enum class ValueEncoding : int64_t { V8 = 1, U64 = 2, Bytes = 3 };

// A value with its encoding. `Bytes` is std::string (owning) or
// std::string_view (a view into request bytes).
template <class Bytes>
struct BasicKvValue {
  struct V8 {
    Bytes data;
  };
  struct Raw {  // the `Bytes` variant
    Bytes data;
  };
  struct U64 {
    uint64_t value;
  };
  std::variant<V8, Raw, U64> v;

  ValueEncoding encoding() const {
    switch (v.index()) {
      case 0: return ValueEncoding::V8;
      case 1: return ValueEncoding::Bytes;
      default: return ValueEncoding::U64;
    }
  }
};
using KvValue = BasicKvValue<std::string>;
using KvValueView = BasicKvValue<std::string_view>;

// Builds a value from stored or wire bytes and an encoding number: 1 gives
// V8, 3 Bytes, 2 U64 from exactly 8 little-endian bytes. Any other number,
// or a U64 whose data is not 8 bytes, gives no value.
std::optional<KvValue> kv_value_from_encoded(std::string_view data, int64_t encoding);
std::optional<KvValueView> kv_value_view_from_encoded(std::string_view data, int64_t encoding);

// The reverse: the bytes (U64 as 8 little-endian bytes) and the encoding.
// `data` is a view into `value` itself, which must outlive it: for U64 it
// views the uint64_t's own storage, which on this little-endian-only
// platform is exactly its 8 little-endian bytes. (No copy of the bytes is
// kept here, so the struct can be copied freely without dangling.)
struct EncodedValue {
  std::string_view data;
  ValueEncoding encoding;
};
template <class Bytes>
EncodedValue kv_value_to_encoded(const BasicKvValue<Bytes>& value);

struct KvEntry {
  std::string key;
  KvValue value;
  Versionstamp versionstamp;
};

struct ReadRange {
  std::string_view start;  // inclusive
  std::string_view end;    // exclusive
  uint32_t limit = 1;      // at least 1
  bool reverse = false;
};

struct ReadRangeOutput {
  std::vector<KvEntry> entries;
};

struct Check {
  std::string_view key;
  std::optional<Versionstamp> versionstamp;  // absent: the key must hold no value
};

struct MutationSet {
  KvValueView value;
};
struct MutationDelete {};
struct MutationSum {
  KvValueView value;
  std::string_view sum_min;  // V8 bytes, empty for no bound; unchecked here
  std::string_view sum_max;
  bool sum_clamp = false;
};
struct MutationMin {
  KvValueView value;
};
struct MutationMax {
  KvValueView value;
};
struct MutationSetSuffixVersionstampedKey {
  KvValueView value;
};
using MutationKind = std::variant<MutationSet, MutationDelete, MutationSum, MutationMin,
                                  MutationMax, MutationSetSuffixVersionstampedKey>;

struct Mutation {
  std::string_view key;
  MutationKind kind;
  std::optional<UtcTimestamp> expire_at;
};

struct Enqueue {
  std::string_view payload;
  UtcTimestamp deadline;
  std::vector<std::string_view> keys_if_undelivered;
  std::optional<std::vector<uint32_t>> backoff_schedule;  // absent for an empty list
};

struct AtomicWrite {
  std::vector<Check> checks;
  std::vector<Mutation> mutations;
  std::vector<Enqueue> enqueues;
};

struct WriteCommit {
  Versionstamp versionstamp;
};

struct WatchKeyChanged {
  std::optional<KvEntry> entry;  // absent: the key holds no value now
};
struct WatchKeyUnchanged {};
using WatchKeyState = std::variant<WatchKeyChanged, WatchKeyUnchanged>;

}  // namespace kv
