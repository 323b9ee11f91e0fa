// The values that Sum, Min and Max mutations leave under a key, computed
// from the value stored there before: the same rules and error texts in
// every storage engine.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/errors.h"
#include "proto/interface.h"
#include "proto/result.h"

namespace kv {

// A stored value as read back: its bytes and encoding number, unchecked.
struct StoredValue {
  std::string data;
  int64_t encoding;
};

// The value of a stored record: encodings 1 (V8), 2 (U64, exactly 8
// little-endian bytes) and 3 (Bytes), as a view of `data`; any other number
// is UnknownValueEncoding, a U64 of another size an InvalidValue fault.
inline Result<KvValueView, StorageError> decode_stored_value(std::string_view data, int64_t encoding);
// decode_stored_value of the encodings other than V8 and Bytes.
Result<KvValueView, StorageError> decode_uncommon_stored_value(std::string_view data, int64_t encoding);

// Inline: called once per entry a read steps through, where the two
// common encodings should cost no call.
inline Result<KvValueView, StorageError> decode_stored_value(std::string_view data, int64_t encoding) {
  switch (encoding) {
    case int64_t(ValueEncoding::V8):
      return KvValueView{KvValueView::V8{data}};
    case int64_t(ValueEncoding::Bytes):
      return KvValueView{KvValueView::Raw{data}};
    default:
      return decode_uncommon_stored_value(data, encoding);
  }
}

// current + operand: U64 operands add wrapping (against a stored U64 or
// nothing); V8 operands (numbers, BigInts) add under the optional bounds
// and clamp, a missing key taking the operand as it is.
Result<KvValue, StorageError> summed_value(const MutationSum& sum,
                                           const std::optional<StoredValue>& current);

// The smaller (`is_min`) or larger of a U64 operand and the stored U64;
// the operand alone when nothing is stored.
Result<KvValue, StorageError> min_max_value(const KvValueView& operand, bool is_min,
                                            const std::optional<StoredValue>& current);

// The key a SetSuffixVersionstampedKey mutation stores under:
//   key := mutation_key 0x02 hex20 0x00
//   hex20 := the 10-byte versionstamp as 20 lowercase hex digits,
//            most significant byte first (always ending in "0000")
std::string versionstamped_key(std::string_view key, const Versionstamp& versionstamp);

}  // namespace kv
