// Request decoding. Each message is a loop over its fields; a known field
// checks its wire type and reads its value, an unknown one is skipped.
//
// Reads are bounded by the end of the whole input, not by the declared
// length of the enclosing message: a nested message (or packed run) is
// checked against its declared length after each field, which is what
// tells "buffer underflow" (past the input) from "delimited length
// exceeded" (past the declared length, within the input).
//
// The nesting budget starts at 100 for the fields of the top-level message;
// entering a nested message or skipping a field costs one level, and a
// field met with no level left fails with "recursion limit reached".
//
// On failure the description is recorded once, and every known field the
// failure happened inside adds its "Message.field" entry on the way out,
// innermost first.
#include "proto/decode.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "proto/wire.h"

namespace kv::pb {
namespace {

using wire::WireType;

constexpr int kRecursionLimit = 100;

class Decoder {
 public:
  explicit Decoder(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  const uint8_t* end() const { return end_; }

  DecodeError error() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : context_) {
      text += message;
      text += '.';
      text += field;
      text += ": ";
    }
    text += description_;
    return DecodeError{std::move(text)};
  }

  // Adds the field the failure happened inside. Always returns false so a
  // field reader can end with `|| d.context(...)`.
  [[gnu::cold, gnu::noinline]] bool context(const char* message, const char* field) {
    context_.emplace_back(message, field);
    return false;
  }

  // Reads fields up to `limit`, handing each to on_field(number, type, budget).
  template <class OnField>
  bool fields(const uint8_t* limit, int budget, OnField&& on_field) {
    while (p_ < limit) {
      uint32_t number = 0;
      WireType type = WireType::Varint;
      if (!key(&number, &type)) return false;
      if (!on_field(number, type, budget)) return false;
    }
    return true;
  }

  bool varint(WireType t, uint64_t* v) { return expect(t, WireType::Varint) && raw_varint(v); }

  bool int32(WireType t, int32_t* out) {
    uint64_t v = 0;
    if (!varint(t, &v)) return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }

  bool int64(WireType t, int64_t* out) {
    uint64_t v = 0;
    if (!varint(t, &v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }

  bool boolean(WireType t, bool* out) {
    uint64_t v = 0;
    if (!varint(t, &v)) return false;
    *out = v != 0;
    return true;
  }

  bool bytes(WireType t, std::string_view* out) {
    const uint8_t* limit = nullptr;
    if (!expect(t, WireType::LengthDelimited) || !length(&limit)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p_), size_t(limit - p_));
    p_ = limit;
    return true;
  }

  // A nested message: its fields go to on_field with one level less.
  template <class OnField>
  bool message(WireType t, int budget, OnField&& on_field) {
    if (!expect(t, WireType::LengthDelimited)) return false;
    if (budget == 0) return fail("recursion limit reached");
    const uint8_t* limit = nullptr;
    if (!length(&limit)) return false;
    if (!fields(limit, budget - 1, on_field)) return false;
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // A repeated uint32 sent either as a packed run or as single varints.
  bool packed_uint32(WireType t, std::vector<uint32_t>* out) {
    uint64_t v = 0;
    if (t != WireType::LengthDelimited) {
      if (!varint(t, &v)) return false;
      out->push_back(static_cast<uint32_t>(v));
      return true;
    }
    const uint8_t* limit = nullptr;
    if (!length(&limit)) return false;
    while (p_ < limit) {
      if (!raw_varint(&v)) return false;
      out->push_back(static_cast<uint32_t>(v));
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // Skips an unknown field; a group up to its matching end-group key.
  bool skip(WireType t, uint32_t number, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    switch (t) {
      case WireType::Varint: {
        uint64_t v = 0;
        return raw_varint(&v);
      }
      case WireType::SixtyFourBit: return advance(8);
      case WireType::ThirtyTwoBit: return advance(4);
      case WireType::LengthDelimited: {
        const uint8_t* limit = nullptr;
        if (!length(&limit)) return false;
        p_ = limit;
        return true;
      }
      case WireType::StartGroup:
        for (;;) {
          uint32_t inner = 0;
          WireType inner_type = WireType::Varint;
          if (!key(&inner, &inner_type)) return false;
          if (inner_type == WireType::EndGroup) {
            if (inner != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_type, inner, budget - 1)) return false;
        }
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    return fail("unexpected end group tag");  // unreachable: key() checked the type
  }

 private:
  [[gnu::cold, gnu::noinline]] bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }

  bool raw_varint(uint64_t* v) {
    if (!wire::read_varint(&p_, end_, v)) return fail("invalid varint");
    return true;
  }

  bool key(uint32_t* number, WireType* type) {
    uint64_t k = 0;
    if (!raw_varint(&k)) return false;
    uint32_t t = static_cast<uint32_t>(k & 7);
    if (k > UINT32_MAX || t > 5 || (k >> 3) == 0) [[unlikely]]
      return bad_key(k);
    *number = static_cast<uint32_t>(k >> 3);
    *type = static_cast<WireType>(t);
    return true;
  }

  [[gnu::cold, gnu::noinline]] bool bad_key(uint64_t k) {
    if (k > UINT32_MAX) return fail("invalid key value: " + std::to_string(k));
    if ((k & 7) > 5) return fail("invalid wire type value: " + std::to_string(k & 7));
    return fail("invalid tag value: 0");
  }

  bool expect(WireType actual, WireType expected) {
    if (actual == expected) [[likely]]
      return true;
    return wrong_wire_type(actual, expected);
  }

  [[gnu::cold, gnu::noinline]] bool wrong_wire_type(WireType actual, WireType expected) {
    std::string d = "invalid wire type: ";
    d += wire::wire_type_name(actual);
    d += " (expected ";
    d += wire::wire_type_name(expected);
    d += ')';
    return fail(std::move(d));
  }

  // Reads a length prefix; *limit is the end of the value it announces.
  bool length(const uint8_t** limit) {
    uint64_t n = 0;
    if (!raw_varint(&n)) return false;
    if (n > uint64_t(end_ - p_)) return fail("buffer underflow");
    *limit = p_ + n;
    return true;
  }

  bool advance(size_t n) {
    if (size_t(end_ - p_) < n) return fail("buffer underflow");
    p_ += n;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* const end_;
  std::string description_;
  std::vector<std::pair<const char*, const char*>> context_;
};

bool read_range_field(Decoder& d, ReadRange& r, uint32_t n, WireType t, int budget) {
  switch (n) {
    case 1: return d.bytes(t, &r.start) || d.context("ReadRange", "start");
    case 2: return d.bytes(t, &r.end) || d.context("ReadRange", "end");
    case 3: return d.int32(t, &r.limit) || d.context("ReadRange", "limit");
    case 4: return d.boolean(t, &r.reverse) || d.context("ReadRange", "reverse");
    default: return d.skip(t, n, budget);
  }
}

bool check_field(Decoder& d, Check& c, uint32_t n, WireType t, int budget) {
  switch (n) {
    case 1: return d.bytes(t, &c.key) || d.context("Check", "key");
    case 2: return d.bytes(t, &c.versionstamp) || d.context("Check", "versionstamp");
    default: return d.skip(t, n, budget);
  }
}

bool kv_value_field(Decoder& d, KvValue& v, uint32_t n, WireType t, int budget) {
  switch (n) {
    case 1: return d.bytes(t, &v.data) || d.context("KvValue", "data");
    case 2: return d.int32(t, &v.encoding) || d.context("KvValue", "encoding");
    default: return d.skip(t, n, budget);
  }
}

bool mutation_field(Decoder& d, Mutation& m, uint32_t n, WireType t, int budget) {
  switch (n) {
    case 1: return d.bytes(t, &m.key) || d.context("Mutation", "key");
    case 2: {
      // Present from the first occurrence on; later occurrences merge.
      if (!m.value) m.value.emplace();
      KvValue& v = *m.value;
      return d.message(t, budget,
                       [&](uint32_t n2, WireType t2, int b2) {
                         return kv_value_field(d, v, n2, t2, b2);
                       }) ||
             d.context("Mutation", "value");
    }
    case 3: return d.int32(t, &m.mutation_type) || d.context("Mutation", "mutation_type");
    case 4: return d.int64(t, &m.expire_at_ms) || d.context("Mutation", "expire_at_ms");
    case 5: return d.bytes(t, &m.sum_min) || d.context("Mutation", "sum_min");
    case 6: return d.bytes(t, &m.sum_max) || d.context("Mutation", "sum_max");
    case 7: return d.boolean(t, &m.sum_clamp) || d.context("Mutation", "sum_clamp");
    default: return d.skip(t, n, budget);
  }
}

bool enqueue_field(Decoder& d, Enqueue& e, uint32_t n, WireType t, int budget) {
  switch (n) {
    case 1: return d.bytes(t, &e.payload) || d.context("Enqueue", "payload");
    case 2: return d.int64(t, &e.deadline_ms) || d.context("Enqueue", "deadline_ms");
    case 3: {
      std::string_view key;
      if (!d.bytes(t, &key)) return d.context("Enqueue", "keys_if_undelivered");
      e.keys_if_undelivered.push_back(key);
      return true;
    }
    case 4:
      return d.packed_uint32(t, &e.backoff_schedule) || d.context("Enqueue", "backoff_schedule");
    default: return d.skip(t, n, budget);
  }
}

bool watch_key_field(Decoder& d, WatchKey& k, uint32_t n, WireType t, int budget) {
  switch (n) {
    case 1: return d.bytes(t, &k.key) || d.context("WatchKey", "key");
    default: return d.skip(t, n, budget);
  }
}

// Appends one element to `list` and decodes the nested message into it.
template <class T, class FieldFn>
bool repeated_message(Decoder& d, std::vector<T>& list, WireType t, int budget, FieldFn field) {
  T& item = list.emplace_back();
  return d.message(t, budget,
                   [&](uint32_t n, WireType t2, int b2) { return field(d, item, n, t2, b2); });
}

// Counts the occurrences of the top-level fields 1 to 3 by hopping over
// values, so the repeated fields can be reserved once. Each counted field
// took at least two input bytes, so a hostile input cannot make this
// reserve more than its own size allows. Stops quietly at anything
// malformed; the real decode reports it.
std::array<size_t, 4> count_top_level(std::string_view bytes) {
  std::array<size_t, 4> counts{};
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    uint64_t key = 0, len = 0;
    if (!wire::read_varint(&p, end, &key)) break;
    if ((key & 7) != uint64_t(WireType::LengthDelimited)) break;
    if (!wire::read_varint(&p, end, &len) || len > uint64_t(end - p)) break;
    p += len;
    if (uint64_t field = key >> 3; field < counts.size()) ++counts[field];
  }
  return counts;
}

}  // namespace

Result<SnapshotRead, DecodeError> decode_snapshot_read(std::string_view bytes) {
  Decoder d(bytes);
  SnapshotRead m;
  m.ranges.reserve(count_top_level(bytes)[1]);
  bool ok = d.fields(d.end(), kRecursionLimit, [&](uint32_t n, WireType t, int budget) {
    switch (n) {
      case 1:
        return repeated_message(d, m.ranges, t, budget, read_range_field) ||
               d.context("SnapshotRead", "ranges");
      default: return d.skip(t, n, budget);
    }
  });
  if (!ok) return Err{d.error()};
  return m;
}

Result<AtomicWrite, DecodeError> decode_atomic_write(std::string_view bytes) {
  Decoder d(bytes);
  AtomicWrite m;
  std::array<size_t, 4> counts = count_top_level(bytes);
  m.checks.reserve(counts[1]);
  m.mutations.reserve(counts[2]);
  m.enqueues.reserve(counts[3]);
  bool ok = d.fields(d.end(), kRecursionLimit, [&](uint32_t n, WireType t, int budget) {
    switch (n) {
      case 1:
        return repeated_message(d, m.checks, t, budget, check_field) ||
               d.context("AtomicWrite", "checks");
      case 2:
        return repeated_message(d, m.mutations, t, budget, mutation_field) ||
               d.context("AtomicWrite", "mutations");
      case 3:
        return repeated_message(d, m.enqueues, t, budget, enqueue_field) ||
               d.context("AtomicWrite", "enqueues");
      default: return d.skip(t, n, budget);
    }
  });
  if (!ok) return Err{d.error()};
  return m;
}

Result<Watch, DecodeError> decode_watch(std::string_view bytes) {
  Decoder d(bytes);
  Watch m;
  m.keys.reserve(count_top_level(bytes)[1]);
  bool ok = d.fields(d.end(), kRecursionLimit, [&](uint32_t n, WireType t, int budget) {
    switch (n) {
      case 1:
        return repeated_message(d, m.keys, t, budget, watch_key_field) ||
               d.context("Watch", "keys");
      default: return d.skip(t, n, budget);
    }
  });
  if (!ok) return Err{d.error()};
  return m;
}

}  // namespace kv::pb
