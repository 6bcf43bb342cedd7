#include "common/memory.h"

#include <dlfcn.h>
#include <malloc.h>

namespace vexolt::common {
namespace {

using VoidFn = void (*)();

// tcmalloc's C entry points, or null when the process runs on another allocator.
struct TcmallocCalls {
  VoidFn release = nullptr;
  VoidFn mark_idle = nullptr;
  TcmallocCalls() {
    if (::dlsym(RTLD_DEFAULT, "tc_malloc") == nullptr) return;
    release = reinterpret_cast<VoidFn>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
    mark_idle = reinterpret_cast<VoidFn>(::dlsym(RTLD_DEFAULT, "MallocExtension_MarkThreadIdle"));
  }
};

const TcmallocCalls& Tcmalloc() {
  static const TcmallocCalls calls;
  return calls;
}

}  // namespace

void ReleaseFreeMemory() {
  if (VoidFn f = Tcmalloc().release) {
    f();
  } else {
    ::malloc_trim(0);
  }
}

void MarkThreadIdle() {
  if (VoidFn f = Tcmalloc().mark_idle) f();
}

}  // namespace vexolt::common
