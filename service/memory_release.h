// release_memory_soon: gives memory that closed databases freed back to
// the system, shortly after the last of a run of closes.
//
// Freed memory stays in the allocator's arenas (spread over the threads
// that freed it) unless it is handed back. A close asks for that; the
// allocator is trimmed on the shared pool once no close has asked for a
// tenth of a second, so a run of closes costs one trim. Does nothing where
// the C library has no trim.
#pragma once

namespace kv {

void release_memory_soon();

}  // namespace kv
