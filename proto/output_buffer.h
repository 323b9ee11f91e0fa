// Memory for encoded results, which are made on a worker thread and freed
// on the JavaScript thread when the garbage collector drops their Buffer.
//
// Small buffers come from malloc and go back to it. Large ones (a read of
// many big values) would each be a fresh mapping from the system: every
// page faulted in and zeroed on the worker, then unmapped from the
// JavaScript thread, which makes the kernel flush the other threads' TLBs.
// So released large buffers are kept, up to a bound, and handed out again
// for results of about the same size: their pages stay resident.
//
// A result written before its size is known (a read encoded while it runs)
// starts small and grows; it may also drop a few leading bytes it did not
// need (advance_output). release_output takes the pointer either way.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::pb {

// Buffers of at least this many bytes are kept for reuse.
inline constexpr size_t kReusedBufferMin = size_t{1} << 20;
// At most this many bytes of released buffers are kept.
inline constexpr size_t kReusedBytesMax = size_t{64} << 20;

// At least `size` bytes (at least one); throws std::bad_alloc when memory
// runs out, as operator new does.
uint8_t* allocate_output(size_t size);
// Frees (or keeps for reuse) a buffer from allocate_output, grow_output or
// advance_output; null is fine.
void release_output(void* data);
// Bytes of released buffers kept for reuse now.
size_t kept_output_bytes();

// How many bytes a buffer from allocate_output or grow_output holds.
size_t output_capacity(const uint8_t* data);

// A buffer of at least `size` bytes whose first `used` bytes are those of
// `data` (null: a new buffer), which it replaces: `data` must not be used
// afterwards, unless this throws std::bad_alloc, which leaves it as it was.
// `hint` (at least `size`) is how big the caller expects the result to
// become: a large kept buffer nearest above it is preferred, else the
// largest that holds `size`, so that a growing result moves (and copies
// its `used` bytes) at most once when it becomes large.
// REQUIRES: `data` comes from allocate_output or grow_output, `used` <=
// its capacity.
uint8_t* grow_output(uint8_t* data, size_t used, size_t size, size_t hint);

// The same buffer without its first `n` bytes: returns data + n, which
// release_output accepts in place of `data`.
// REQUIRES: `data` comes from allocate_output or grow_output; n <= its
// capacity.
uint8_t* advance_output(uint8_t* data, size_t n);

// memcpy into a result buffer, bypassing the cache for pieces of 4 KiB and
// more (non-temporal stores), and with the bytes in memory on return. A
// large result's buffer was last touched long ago (kept ones come back
// after the garbage collector released them), so ordinary stores would
// first read every line of it in from memory, only to write it; and the
// bytes are read next on the JavaScript thread, not here.
void* copy_around_cache(void* dst, const void* src, size_t n);

}  // namespace kv::pb
