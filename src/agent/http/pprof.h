#pragma once
// Profiling routes under "/debug/pprof/".

#include <cstdint>
#include <stop_token>
#include <string>

#include "agent/http/router.h"
#include "common/clock.h"

namespace vexolt::http {

struct PprofDeps {
  common::Clock& clock;
  // Ends the waits of running profiles early (the agent stops).
  std::stop_token stop{};
};

// Mounts the profiling index and the profiles (loopback listener only).
void AddPprofRoutes(Router& router, PprofDeps deps);

// Name of the function that holds pc ("" when unknown), demangled, with "+0x<offset>" when
// with_offset is set. Functions of the program itself resolve from its symbol table (static
// ones included), those of shared libraries through the dynamic linker.
std::string SymbolizePc(uintptr_t pc, bool with_offset);

// Whether this build carries the CPU profiler (sanitizer builds do not).
bool CpuProfilerAvailable();

}  // namespace vexolt::http
