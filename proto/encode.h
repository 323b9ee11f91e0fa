// Encoding of the result messages: fields in ascending number order, proto3
// defaults omitted, nested messages length-prefixed (empty ones with 0).
// The size is computed first so the output is allocated once, exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "proto/messages.h"

namespace kv::pb {

// Bytes from allocate_output (output_buffer.h); whoever takes them over from
// `data` gives them back with release_output.
struct EncodedBytes {
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, FreeDeleter> data;
  size_t size = 0;
};

size_t encoded_size(const SnapshotReadOutput& m);
size_t encoded_size(const AtomicWriteOutput& m);
size_t encoded_size(const WatchOutput& m);

// REQUIRES: `out` holds encoded_size(m) bytes. Returns the end pointer.
uint8_t* encode_to(const SnapshotReadOutput& m, uint8_t* out);
uint8_t* encode_to(const AtomicWriteOutput& m, uint8_t* out);
uint8_t* encode_to(const WatchOutput& m, uint8_t* out);

// Allocates at least encoded_size(m) bytes (at least 1, with `size` 0 for
// an empty message) and encodes into them.
EncodedBytes encode(const SnapshotReadOutput& m);
EncodedBytes encode(const AtomicWriteOutput& m);
EncodedBytes encode(const WatchOutput& m);

// Encodes a SnapshotReadOutput while its entries are produced, one at a
// time, so that a reader can hand over each entry while it still holds
// the entry's bytes (a statement's row): add() copies the key and value
// straight into the output, and nothing else keeps them. The result is
// byte for byte what encode() gives for the same message.
//
// A range's length prefix comes before its entries but is known only when
// the range ends, so each range's entries are written after a slot of the
// longest prefix; finish() writes the prefixes and closes the gaps the
// slots leave by moving the other ranges next to the largest one (which
// stays where it is: a read of one range moves no entry). The output
// starts small and grows, sized after the first entries for as many more
// of their size as the read may still return.
//
// Not thread-safe; one message at a time.
class SnapshotReadOutputWriter {
 public:
  // `expected_entries`: how many entries the whole message may hold at
  // most (the sum of the read's limits); a guide for the output's size.
  explicit SnapshotReadOutputWriter(uint64_t expected_entries) : expected_entries_(expected_entries) {}

  void begin_range();
  // REQUIRES: a range begun and not ended. Copies what `entry` views.
  void add(const KvEntry& entry);
  void end_range();
  // The message: the ranges added, then the other fields of `fields`.
  // REQUIRES: no range open; `fields.ranges` empty. The writer is empty
  // afterwards.
  EncodedBytes finish(const SnapshotReadOutput& fields);
  // Forgets everything added (keeping the memory it had for the next).
  void clear();

 private:
  struct Range {
    size_t slot;  // offset of the prefix slot; the entries follow it
    size_t end;   // offset after the last entry
  };
  // Room for `more` bytes after the written ones; `lookahead`: bytes
  // expected after those.
  void reserve(size_t more, size_t lookahead);

  std::unique_ptr<uint8_t, EncodedBytes::FreeDeleter> out_;
  size_t capacity_ = 0;
  size_t written_ = 0;
  uint64_t expected_entries_;
  uint64_t entries_ = 0;
  std::vector<Range> ranges_;
};

}  // namespace kv::pb
