#include "common/memory.h"

#include <dlfcn.h>
#include <malloc.h>

namespace vexolt::common {
namespace {

using VoidFn = void (*)();

// tcmalloc's release call, or null when the process runs on another allocator.
VoidFn TcmallocRelease() {
  static const VoidFn release = []() -> VoidFn {
    if (::dlsym(RTLD_DEFAULT, "tc_malloc") == nullptr) return nullptr;
    return reinterpret_cast<VoidFn>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  }();
  return release;
}

}  // namespace

void ReleaseFreeMemory() {
  if (VoidFn f = TcmallocRelease()) {
    f();
  } else {
    ::malloc_trim(0);
  }
}

}  // namespace vexolt::common
