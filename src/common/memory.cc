/*
 * Finds tcmalloc at run time by looking up its symbols in the loaded process and calls its
 * extension functions only through dlsym pointers. When tcmalloc is absent, the release falls back
 * to the C library's malloc_trim.
 */
#include "common/memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>

namespace vexolt::common {
namespace {

using VoidFn = void (*)();

bool OnTcmalloc() { return ::dlsym(RTLD_DEFAULT, "tc_malloc") != nullptr; }

// tcmalloc's release call, or null when the process runs on another allocator.
VoidFn TcmallocRelease() {
  // The lookup runs once per process because the static initialiser is thread-safe. Later calls
  // only read the cached pointer, and a null result stays null.
  static const VoidFn release = []() -> VoidFn {
    if (!OnTcmalloc()) return nullptr;
    return reinterpret_cast<VoidFn>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  }();
  return release;
}

}  // namespace

bool LimitThreadCaches(size_t bytes) {
  if (!OnTcmalloc() || std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") != nullptr) return false;
  using SetFn = int (*)(const char*, size_t);
  auto set = reinterpret_cast<SetFn>(::dlsym(RTLD_DEFAULT, "MallocExtension_SetNumericProperty"));
  // The code takes a nonzero result as success, so a missing setter and a refused property both
  // return false.
  return set != nullptr && set("tcmalloc.max_total_thread_cache_bytes", bytes) != 0;
}

void ReleaseFreeMemory() {
  if (VoidFn f = TcmallocRelease()) {
    f();
  } else {
    ::malloc_trim(0);
  }
}

}  // namespace vexolt::common
