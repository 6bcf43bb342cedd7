#pragma once
// Keeps the allocator's reserve small: hands memory it keeps for reuse back to the system
// after a burst of work (tcmalloc's free pages when the agent runs on it — normal builds,
// found at run time — the C library allocator's otherwise), and bounds tcmalloc's
// per-thread caches.

#include <cstddef>

namespace vexolt::common {

// Returns the allocator's free pages to the system.
void ReleaseFreeMemory();

// Bounds the memory all of tcmalloc's per-thread caches may hold together (its default is
// 32 MiB, which a process with dozens of mostly idle threads fills slowly over hours).
// Nothing happens on another allocator or when TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES is
// set in the environment (the operator's choice wins). Returns whether the bound was set.
bool LimitThreadCaches(size_t bytes);

}  // namespace vexolt::common
