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
// Frees (or keeps for reuse) a buffer from allocate_output; null is fine.
void release_output(void* data);
// Bytes of released buffers kept for reuse now.
size_t kept_output_bytes();

}  // namespace kv::pb
