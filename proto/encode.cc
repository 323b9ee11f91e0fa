// Result encoding. Sizes are computed bottom-up; encode_to recomputes the
// size of each nested message for its length prefix (cheap: a few adds per
// field), which keeps the messages free of cached sizes.
#include "proto/encode.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "proto/output_buffer.h"
#include "proto/wire.h"

namespace kv::pb {
namespace {

using wire::make_key;
using wire::put_varint;
using wire::varint_size;
using wire::WireType;

// int32 and enumerations travel as their sign-extended 64-bit value.
uint64_t int32_bits(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// All field numbers here are below 16, so every key is one byte.
size_t bytes_field_size(std::string_view b) {
  return b.empty() ? 0 : 1 + varint_size(b.size()) + b.size();
}
size_t int32_field_size(int32_t v) { return v == 0 ? 0 : 1 + varint_size(int32_bits(v)); }
size_t bool_field_size(bool v) { return v ? 2 : 0; }
size_t message_field_size(size_t body) { return 1 + varint_size(body) + body; }

void* plain_copy(void* dst, const void* src, size_t n) { return std::memcpy(dst, src, n); }

// `copy`: how the bytes are copied (plain_copy, or copy_around_cache).
template <void* (*copy)(void*, const void*, size_t) = plain_copy>
uint8_t* put_bytes_field(uint8_t* p, uint32_t field, std::string_view b) {
  if (b.empty()) return p;
  p = put_varint(p, make_key(field, WireType::LengthDelimited));
  p = put_varint(p, b.size());
  copy(p, b.data(), b.size());
  return p + b.size();
}
uint8_t* put_int32_field(uint8_t* p, uint32_t field, int32_t v) {
  if (v == 0) return p;
  p = put_varint(p, make_key(field, WireType::Varint));
  return put_varint(p, int32_bits(v));
}
uint8_t* put_bool_field(uint8_t* p, uint32_t field, bool v) {
  if (!v) return p;
  p = put_varint(p, make_key(field, WireType::Varint));
  *p++ = 1;
  return p;
}
uint8_t* put_message_header(uint8_t* p, uint32_t field, size_t body) {
  p = put_varint(p, make_key(field, WireType::LengthDelimited));
  return put_varint(p, body);
}

size_t body_size(const KvEntry& e) {
  return bytes_field_size(e.key) + bytes_field_size(e.value) + int32_field_size(e.encoding) +
         bytes_field_size(e.versionstamp);
}
template <void* (*copy_value)(void*, const void*, size_t) = plain_copy>
uint8_t* put_body(const KvEntry& e, uint8_t* p) {
  p = put_bytes_field(p, 1, e.key);
  p = put_bytes_field<copy_value>(p, 2, e.value);
  p = put_int32_field(p, 3, e.encoding);
  return put_bytes_field(p, 4, e.versionstamp);
}

size_t body_size(const ReadRangeOutput& r) {
  size_t n = 0;
  for (const KvEntry& e : r.values) n += message_field_size(body_size(e));
  return n;
}
uint8_t* put_body(const ReadRangeOutput& r, uint8_t* p) {
  for (const KvEntry& e : r.values) p = put_body(e, put_message_header(p, 1, body_size(e)));
  return p;
}

size_t body_size(const WatchKeyOutput& k) {
  return bool_field_size(k.changed) + (k.entry ? message_field_size(body_size(*k.entry)) : 0);
}
uint8_t* put_body(const WatchKeyOutput& k, uint8_t* p) {
  p = put_bool_field(p, 1, k.changed);
  if (k.entry) p = put_body(*k.entry, put_message_header(p, 2, body_size(*k.entry)));
  return p;
}

size_t packed_size(const std::vector<uint32_t>& values) {
  size_t n = 0;
  for (uint32_t v : values) n += varint_size(v);
  return n;
}

template <class M>
EncodedBytes encode_message(const M& m) {
  size_t size = encoded_size(m);
  uint8_t* data = allocate_output(size);
  [[maybe_unused]] uint8_t* end = encode_to(m, data);
  assert(end == data + size);
  EncodedBytes out;
  out.data.reset(data);
  out.size = size;
  return out;
}

}  // namespace

void EncodedBytes::FreeDeleter::operator()(uint8_t* p) const { release_output(p); }

size_t encoded_size(const SnapshotReadOutput& m) {
  size_t n = 0;
  for (const ReadRangeOutput& r : m.ranges) n += message_field_size(body_size(r));
  n += bool_field_size(m.read_disabled);
  n += bool_field_size(m.read_is_strongly_consistent);
  n += int32_field_size(m.status);
  return n;
}

uint8_t* encode_to(const SnapshotReadOutput& m, uint8_t* p) {
  for (const ReadRangeOutput& r : m.ranges) p = put_body(r, put_message_header(p, 1, body_size(r)));
  p = put_bool_field(p, 2, m.read_disabled);
  p = put_bool_field(p, 4, m.read_is_strongly_consistent);
  return put_int32_field(p, 8, m.status);
}

size_t encoded_size(const AtomicWriteOutput& m) {
  size_t n = int32_field_size(m.status) + bytes_field_size(m.versionstamp);
  if (!m.failed_checks.empty()) n += message_field_size(packed_size(m.failed_checks));
  return n;
}

uint8_t* encode_to(const AtomicWriteOutput& m, uint8_t* p) {
  p = put_int32_field(p, 1, m.status);
  p = put_bytes_field(p, 2, m.versionstamp);
  if (!m.failed_checks.empty()) {
    p = put_message_header(p, 4, packed_size(m.failed_checks));
    for (uint32_t v : m.failed_checks) p = put_varint(p, v);
  }
  return p;
}

size_t encoded_size(const WatchOutput& m) {
  size_t n = int32_field_size(m.status);
  for (const WatchKeyOutput& k : m.keys) n += message_field_size(body_size(k));
  return n;
}

uint8_t* encode_to(const WatchOutput& m, uint8_t* p) {
  p = put_int32_field(p, 1, m.status);
  for (const WatchKeyOutput& k : m.keys) p = put_body(k, put_message_header(p, 2, body_size(k)));
  return p;
}

// ---- SnapshotReadOutputWriter ----

namespace {

// A range's prefix: its key (one byte) and its length, at most 10 bytes.
constexpr size_t kRangeSlot = 1 + 10;
// The first buffer; most small reads fit in it.
constexpr size_t kFirstCapacity = 512;
// The most bytes reserved ahead for entries not read yet.
constexpr size_t kMaxLookahead = size_t{32} << 20;

}  // namespace

void SnapshotReadOutputWriter::reserve(size_t more, size_t lookahead) {
  const size_t size = written_ + more;
  if (out_ && size <= capacity_) return;
  const size_t hint = std::max({size + lookahead, 2 * capacity_, kFirstCapacity});
  uint8_t* grown = grow_output(out_.get(), written_, size, hint);
  (void)out_.release();  // replaced by `grown`
  out_.reset(grown);
  capacity_ = output_capacity(grown);
}

void SnapshotReadOutputWriter::begin_range() {
  reserve(kRangeSlot, 0);
  ranges_.push_back(Range{written_, 0});
  written_ += kRangeSlot;
}

void SnapshotReadOutputWriter::add(const KvEntry& e) {
  const size_t body = body_size(e);
  const size_t size = message_field_size(body);
  ++entries_;
  const uint64_t to_come = expected_entries_ > entries_ ? expected_entries_ - entries_ : 0;
  const size_t lookahead = to_come >= kMaxLookahead / size ? kMaxLookahead : size * to_come;
  reserve(size, lookahead);
  uint8_t* p = put_message_header(out_.get() + written_, 1, body);
  // A large result is written to memory the cache no longer holds (see
  // copy_around_cache) and read next on another thread.
  p = capacity_ >= kReusedBufferMin ? put_body<copy_around_cache>(e, p) : put_body(e, p);
  written_ = static_cast<size_t>(p - out_.get());
}

void SnapshotReadOutputWriter::end_range() { ranges_.back().end = written_; }

EncodedBytes SnapshotReadOutputWriter::finish(const SnapshotReadOutput& fields) {
  assert(fields.ranges.empty());
  const size_t tail = encoded_size(fields);
  reserve(tail, 0);
  uint8_t* const base = out_.get();

  // Each prefix is written at the end of its slot; `begin` is then where
  // the range's bytes start. The largest range stays in place.
  std::vector<size_t> begin(ranges_.size());
  size_t largest = 0;
  size_t largest_body = 0;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const size_t body_start = ranges_[i].slot + kRangeSlot;
    const size_t body = ranges_[i].end - body_start;
    begin[i] = body_start - 1 - varint_size(body);
    put_message_header(base + begin[i], 1, body);
    if (i == 0 || body > largest_body) {
      largest = i;
      largest_body = body;
    }
  }
  size_t start = 0;
  size_t end = 0;
  if (!ranges_.empty()) {
    // Ranges before the largest move up to it, those after it down.
    start = begin[largest];
    for (size_t i = largest; i-- > 0;) {
      const size_t n = ranges_[i].end - begin[i];
      start -= n;
      std::memmove(base + start, base + begin[i], n);
    }
    end = ranges_[largest].end;
    for (size_t i = largest + 1; i < ranges_.size(); ++i) {
      const size_t n = ranges_[i].end - begin[i];
      std::memmove(base + end, base + begin[i], n);
      end += n;
    }
  }
  end = static_cast<size_t>(encode_to(fields, base + end) - base);

  EncodedBytes out;
  out.data.reset(advance_output(out_.release(), start));
  out.size = end - start;
  capacity_ = 0;
  clear();
  return out;
}

void SnapshotReadOutputWriter::clear() {
  written_ = 0;
  entries_ = 0;
  ranges_.clear();
}

EncodedBytes encode(const SnapshotReadOutput& m) { return encode_message(m); }
EncodedBytes encode(const AtomicWriteOutput& m) { return encode_message(m); }
EncodedBytes encode(const WatchOutput& m) { return encode_message(m); }

}  // namespace kv::pb
