#pragma once
// Hands memory the allocator keeps for reuse back to the system after a burst of work:
// tcmalloc's free pages when the agent runs on it (normal builds; found at run time), the C
// library allocator's otherwise.

namespace vexolt::common {

// Returns the allocator's free pages to the system.
void ReleaseFreeMemory();

}  // namespace vexolt::common
