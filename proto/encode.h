// Encoding of the result messages: fields in ascending number order, proto3
// defaults omitted, nested messages length-prefixed (empty ones with 0).
// The size is computed first so the output is allocated once, exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

}  // namespace kv::pb
