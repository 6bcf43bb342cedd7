#pragma once
// Hands memory the allocator keeps for reuse back to the system after a burst of work.
// With tcmalloc (the agent's allocator in normal builds, found at run time) these are its
// extension calls; on the C library's allocator only the release does something.

namespace vexolt::common {

// Returns the allocator's free pages to the system.
void ReleaseFreeMemory();
// Moves this thread's allocation cache back to the shared pool; for a thread about to idle.
void MarkThreadIdle();

}  // namespace vexolt::common
