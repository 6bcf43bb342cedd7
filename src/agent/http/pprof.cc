/*
 * Serves the loopback-only debug endpoints under "/debug/pprof/": an HTML index, a CPU profile
 * through the gperftools profiler, a tcmalloc heap sample, the stacks of all threads, the thread
 * list, the command line, symbol look-up, an execution trace and lock contention. The timed
 * endpoints parse "seconds" with ParseSeconds and wait through the injected clock, which returns
 * early when the agent stops. Stacks are collected by signalling each thread and sharing a static
 * slot array with the signal handler, one dump at a time. Addresses are named through a table
 * built once from the program's own ELF .symtab, with dladdr as the fallback.
 */
#include "agent/http/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <absl/status/statusor.h>
#include <fmt/format.h>

#include "common/profiled_mutex.h"
#include "common/trace.h"

#ifdef VEXOLT_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif
#ifdef VEXOLT_HEAP_SAMPLES
#include <gperftools/malloc_extension.h>
#endif

namespace vexolt::http {
namespace {

// With its trailing slash, this string is the exact path of the index and also the part that
// UnknownOrIndex strips from an unknown path.
constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kOctetType = "application/octet-stream";
// These bound ParseSeconds: when "seconds" is absent the default applies, and present values must
// lie in 1..300.
constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 300;

// ---------------------------------------------------------------------------------------
// Symbols

struct FuncSym {
  // The symbol's st_value plus the load bias of the program, so it can be compared directly with
  // backtrace addresses in a position-independent executable.
  uintptr_t addr;  // run-time address
  // This may be 0 for symbols that carry no size; Find then treats such a symbol as one byte long.
  uintptr_t size;
  std::string name;  // mangled
};

// The program's own function symbols from its ELF symbol table (.symtab, which also holds
// the static functions that the dynamic linker does not know).
class ProgramSymbols {
 public:
  // The table is built on the first call (function-local static initialisation is thread-safe) and
  // never freed, so the references it hands out stay valid until the process exits.
  static const ProgramSymbols& Get() {
    static const ProgramSymbols* s = new ProgramSymbols();
    return *s;
  }
  // upper_bound finds the first symbol that starts after pc, and the symbol just before it is the
  // only candidate. With symbols at 0x1000 (size 0x20) and 0x1040, pc 0x1010 resolves to the first
  // one, while pc 0x1030 lies past 0x1020 and gives nullptr.
  const FuncSym* Find(uintptr_t pc) const {
    auto it = std::upper_bound(syms_.begin(), syms_.end(), pc,
                               [](uintptr_t v, const FuncSym& s) { return v < s.addr; });
    if (it == syms_.begin()) return nullptr;
    --it;
    if (pc >= it->addr + std::max<uintptr_t>(it->size, 1)) return nullptr;
    return &*it;
  }
  size_t size() const { return syms_.size(); }

 private:
  // The first object that dl_iterate_phdr reports gives the bias. Every failure below leaves syms_
  // empty, so Find always returns nullptr and SymbolizePc falls back to dladdr.
  ProgramSymbols() {
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          // Returning non-zero ends the walk after the first object.
          return 1;  // the first object is the program
        },
        &bias);
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // A file shorter than an ELF header cannot be parsed.
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      ::close(fd);
      return;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    // The mapping is released right after Load, which is possible because Load copies each name
    // into a std::string.
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    Load(static_cast<const char*>(map), len, bias);
    ::munmap(map, len);
    // Find's binary search needs the table sorted by address.
    std::sort(syms_.begin(), syms_.end(), [](const FuncSym& a, const FuncSym& b) { return a.addr < b.addr; });
  }

  void Load(const char* base, size_t len, uintptr_t bias) {
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    // Only 64-bit ELF is read; any other class leaves the table empty.
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return;
    // The whole section header table must lie inside the mapped file.
    if (eh->e_shoff == 0 || eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > len) return;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB) continue;
      // sh_link gives the index of the symbol table's string section, so it must be a valid
      // section index.
      if (sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (sh[i].sh_offset + sh[i].sh_size > len || strs.sh_offset + strs.sh_size > len) continue;
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
      const char* names = base + strs.sh_offset;
      for (size_t k = 0; k < n; ++k) {
        // Only function symbols with an address are kept; undefined symbols have a value of 0.
        if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0) continue;
        // The name offset must fall inside the string section.
        if (sym[k].st_name >= strs.sh_size) continue;
        syms_.push_back(FuncSym{bias + sym[k].st_value, sym[k].st_size,
                                std::string(names + sym[k].st_name)});
      }
    }
  }

  std::vector<FuncSym> syms_;
};

// Names that are not mangled C++ names, such as "main", fail to demangle and are returned
// unchanged. The demangled buffer is allocated with malloc and freed here.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// ---------------------------------------------------------------------------------------
// Small helpers

pid_t Gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A file that cannot be opened yields an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// comm ends with a newline, which is stripped. A thread that has already ended gives an empty
// name.
std::string ThreadName(pid_t tid) {
  std::string s = ReadWhole(fmt::format("/proc/self/task/{}/comm", tid));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

// Entries such as "." and ".." leave strtol's end pointer at the start of the name and are
// skipped. Sorting gives a stable order for both the listing and the slot indices.
std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// "seconds": absent → the default; otherwise 1..kMaxSeconds. google-pprof appends its own
// path to a profile URL that already carries a query ("seconds=5/pprof/profile?..."), so
// digits followed by '/' are read as the digits.
absl::StatusOr<int> ParseSeconds(const Request& r) {
  // A "seconds" that is present but empty has no digits and is rejected below.
  if (!r.HasQuery("seconds")) return kDefaultSeconds;
  std::string v = r.QueryValue("seconds");
  size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  // "5" and "5/pprof/profile" both give 5, while "5x" and "" are rejected. The six-digit cap keeps
  // stoi from overflowing; "0" and "400" pass this check and fail the range check below.
  if (digits == 0 || digits > 6 || (digits < v.size() && v[digits] != '/')) {
    return absl::InvalidArgumentError(
        fmt::format("bad seconds value \"{}\": want a whole number from 1 to {}\n", v, kMaxSeconds));
  }
  int n = std::stoi(v.substr(0, digits));
  if (n < 1 || n > kMaxSeconds) {
    return absl::InvalidArgumentError(
        fmt::format("seconds {} out of range: want a whole number from 1 to {}\n", n, kMaxSeconds));
  }
  return n;
}

// Answers built here carry no extra headers.
Response Answer(int status, std::string_view type, std::string body) {
  return Response{status, std::string(type), std::move(body), {}};
}

// Waits for a profile's window; false when the agent stops meanwhile.
bool WaitWindow(const PprofDeps& deps, int seconds) {
  return deps.clock.SleepFor(std::chrono::seconds(seconds), deps.stop);
}

Response StoppedAnswer() { return TextAnswer(503, "profile cut short: the agent is stopping\n"); }

// ---------------------------------------------------------------------------------------
// Index

struct ProfileInfo {
  std::string_view name;
  std::string_view link;
  std::string_view text;
};

// The table order is the row order of the index. Each link carries its default window, so
// following it starts a profile.
constexpr ProfileInfo kProfiles[] = {
    {"block", "block?seconds=30",
     "Waits of the agent's own locks over ?seconds=N (the same records as mutex: condition-variable "
     "waits are not recorded)"},
    {"cmdline", "cmdline", "The command line of the agent, arguments separated by NUL bytes"},
    {"goroutine", "goroutine", "Stack traces of all threads of the agent"},
    {"heap", "heap",
     "A sample of live heap allocations (tcmalloc; needs TCMALLOC_SAMPLE_PARAMETER in the agent's "
     "environment)"},
    {"mutex", "mutex?seconds=30",
     "Stack traces of waiters for the agent's own contended locks over ?seconds=N"},
    {"profile", "profile?seconds=30",
     "CPU profile over ?seconds=N (default 30); read it with google-pprof"},
    {"symbol", "symbol", "Symbol look-up: POST \"0xaddr+0xaddr\" answers \"0xaddr name\" lines"},
    {"threadcreate", "threadcreate", "The threads of the agent"},
    {"trace", "trace?seconds=5",
     "Execution trace of the agent's tasks over ?seconds=N, Chrome trace-event JSON for "
     "chrome://tracing or Perfetto"},
};

// The page lists one table row per kProfiles entry, linking the entry's link to its name and
// showing its text.
Response Index() {
  std::string html =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n";
  for (const ProfileInfo& p : kProfiles) {
    html += fmt::format("<tr><td><a href=\"{}\">{}</a></td><td>{}</td></tr>\n", p.link, p.name,
                        p.text);
  }
  html += "</table>\n</body>\n</html>\n";
  return Answer(200, kHtmlType, std::move(html));
}

// ---------------------------------------------------------------------------------------
// CPU profile

std::atomic<bool> g_cpu_busy{false};

// The "seconds" value is checked before the build check, so a bad value gets 400 even in builds
// without the profiler.
Response CpuProfile(const PprofDeps& deps, const Request& r) {
  auto seconds = ParseSeconds(r);
  if (!seconds.ok()) return TextAnswer(400, std::string(seconds.status().message()));
#ifndef VEXOLT_HAVE_PROFILER
  return TextAnswer(501, "CPU profiling is not available in this build (built without gperftools' "
                         "profiler, as sanitizer builds are)\n");
#else
  bool expected = false;
  // Only one CPU profile can run at a time; a concurrent request gets 409 without waiting.
  if (!g_cpu_busy.compare_exchange_strong(expected, true)) {
    return TextAnswer(409, "a CPU profile is already running; try again when it has finished\n");
  }
  // Its destructor clears the busy flag on every return path below, including the error answers.
  struct Release {
    ~Release() { g_cpu_busy.store(false); }
  } release;

  const char* tmpdir = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and not empty, with /tmp otherwise. mkstemp fills in the
  // XXXXXX in place.
  std::string path = fmt::format("{}/agent-cpu-XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
  // The file is only created here and then closed; the profiler writes to it by path.
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return TextAnswer(500, fmt::format("cannot create the profile file {}: {}\n", path,
                                       std::strerror(errno)));
  }
  ::close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return TextAnswer(500, "the CPU profiler did not start (is CPUPROFILE set in the environment?)\n");
  }
  // The profiler is stopped and the file removed even when the wait was cut short, before the
  // answer is chosen.
  const bool finished = WaitWindow(deps, *seconds);
  ProfilerStop();
  std::string data = ReadWhole(path);
  ::unlink(path.c_str());
  if (!finished) return StoppedAnswer();
  if (data.empty()) return TextAnswer(500, "the CPU profiler wrote no profile\n");
  Response out = Answer(200, kOctetType, std::move(data));
  // The header makes browsers save the binary profile under the name "profile".
  out.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  return out;
#endif
}

// ---------------------------------------------------------------------------------------
// Heap

#ifdef VEXOLT_HEAP_SAMPLES
// tcmalloc's extension object when tcmalloc is the process's allocator (the agent links it
// in normal builds), found at run time so that binaries without tcmalloc still link.
MallocExtension* TcmallocExtension() {
  using InstanceFn = MallocExtension* (*)();
  void* fn = ::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv");
  // Both symbols must resolve; otherwise there is no extension and Heap answers 501.
  if (fn == nullptr || ::dlsym(RTLD_DEFAULT, "tc_malloc") == nullptr) return nullptr;
  return reinterpret_cast<InstanceFn>(fn)();
}

#endif

Response Heap(const Request&) {
#ifndef VEXOLT_HEAP_SAMPLES
  return TextAnswer(501, "heap profile not available: sanitizer builds run on the sanitizer's "
                         "allocator, not on tcmalloc\n");
#else
  MallocExtension* ext = TcmallocExtension();
  if (ext == nullptr) {
    return TextAnswer(501, "heap profile not available: the agent does not run on tcmalloc (it is "
                           "left out of sanitizer builds and when VEXOLT_TCMALLOC is OFF)\n");
  }
  const char* rate = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  // A value that is unset, not numeric (strtoll gives 0) or not positive means sampling is off.
  if (rate == nullptr || std::strtoll(rate, nullptr, 10) <= 0) {
    return TextAnswer(501, "heap sampling is off: start the agent with TCMALLOC_SAMPLE_PARAMETER set "
                           "(for example 524288, one sample per 512 KiB allocated)\n");
  }
  std::string sample;
  ext->GetHeapSample(&sample);
  if (sample.empty()) return TextAnswer(500, "tcmalloc returned no heap sample\n");
  return Answer(200, kOctetType, std::move(sample));
#endif
}

// ---------------------------------------------------------------------------------------
// Stacks of all threads. Each thread is sent a real-time signal; its handler stores the
// thread's backtrace in the slot reserved for it. Threads that do not answer in time (a
// signal mask, or a thread that ended) are listed without a stack.

constexpr int kMaxStackFrames = 64;
// The static slot array has this size; threads beyond 2048 are left out of a dump.
constexpr int kMaxThreadSlots = 2048;
constexpr int kSignalFramesToSkip = 2;  // the handler and the signal trampoline

// The dumper sets state 1 and the handler moves it from 1 to 2, fills frames and depth, and then
// stores 3. A dumper that gives up moves 1 back to 0, so a late handler writes nothing. frames and
// depth are published by the release store of 3.
struct StackSlot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{0};  // 0 free, 1 waiting for the thread, 2 writing, 3 done
  void* frames[kMaxStackFrames];
  int depth = 0;
};

// Kept static so the signal handler never allocates memory.
StackSlot g_slots[kMaxThreadSlots];
std::atomic<int> g_slot_count{0};
std::mutex g_dump_mu;  // one dump at a time

int StackSignal() { return SIGRTMIN + 7; }

// This runs inside the target thread in signal context. It finds its slot by thread id among the
// first g_slot_count slots and restores errno so the interrupted code sees no change.
void OnStackSignal(int) {
  const int saved_errno = errno;
  const pid_t me = Gettid();
  const int n = g_slot_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    StackSlot& s = g_slots[i];
    if (s.tid.load(std::memory_order_relaxed) != me) continue;
    int waiting = 1;
    // This fails when the dumper has already given up (state 0), and then nothing is written.
    if (s.state.compare_exchange_strong(waiting, 2, std::memory_order_acq_rel)) {
      s.depth = ::backtrace(s.frames, kMaxStackFrames);
      s.state.store(3, std::memory_order_release);
    }
    // A thread has at most one slot, so the search stops at the first match whether or not it
    // wrote.
    break;
  }
  errno = saved_errno;
}

// The handler is installed once per process. SA_RESTART makes system calls that the signal
// interrupts in other threads restart instead of failing with EINTR.
void InstallStackSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[2];
    ::backtrace(warm, 2);  // loads the unwinder now, not inside a signal handler
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(StackSignal(), &sa, nullptr);
  });
}

struct ThreadStack {
  pid_t tid = 0;
  std::string name;
  std::vector<uintptr_t> pcs;
  bool captured = false;
};

// The mutex keeps two dumps from sharing g_slots at the same time.
std::vector<ThreadStack> CaptureAllStacks() {
  InstallStackSignal();
  std::lock_guard lk(g_dump_mu);
  const pid_t self = Gettid();
  std::vector<pid_t> tids = ThreadIds();
  // Threads past the slot count are dropped from this dump.
  if (tids.size() > kMaxThreadSlots) tids.resize(kMaxThreadSlots);

  std::vector<ThreadStack> out(tids.size());
  for (size_t i = 0; i < tids.size(); ++i) {
    // Every slot is filled before g_slot_count is published with a release store, so a handler
    // that loads the count with acquire sees the thread ids.
    g_slots[i].depth = 0;
    g_slots[i].tid.store(tids[i], std::memory_order_relaxed);
    // The calling thread gets state 0: its stack is taken directly below and never by signal.
    g_slots[i].state.store(tids[i] == self ? 0 : 1, std::memory_order_release);
  }
  g_slot_count.store(static_cast<int>(tids.size()), std::memory_order_release);

  const pid_t pid = ::getpid();
  for (size_t i = 0; i < tids.size(); ++i) {
    out[i].tid = tids[i];
    if (tids[i] == self) {
      void* frames[kMaxStackFrames];
      int n = ::backtrace(frames, kMaxStackFrames);
      // Starting at 1 skips frame 0, which is CaptureAllStacks itself.
      for (int k = 1; k < n; ++k) out[i].pcs.push_back(reinterpret_cast<uintptr_t>(frames[k]));
      out[i].captured = true;
      continue;
    }
    // tgkill fails when the thread has already exited; moving its slot back to 0 keeps the wait
    // loop from waiting on it.
    if (::syscall(SYS_tgkill, pid, tids[i], StackSignal()) != 0) {
      int waiting = 1;
      g_slots[i].state.compare_exchange_strong(waiting, 0);  // the thread has ended
    }
  }

  // Bounded wait for the answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The loop polls every millisecond until no slot is in state 1 or 2, or until two seconds have
  // passed.
  for (;;) {
    bool pending = false;
    for (size_t i = 0; i < tids.size(); ++i) {
      int st = g_slots[i].state.load(std::memory_order_acquire);
      if (st == 1 || st == 2) pending = true;
    }
    if (!pending || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (size_t i = 0; i < tids.size(); ++i) {
    StackSlot& s = g_slots[i];
    int waiting = 1;
    // After this, a handler that has not started yet finds state 0 and writes nothing.
    s.state.compare_exchange_strong(waiting, 0);  // gave up on this one
    // A handler that is writing finishes within a few microseconds.
    for (int spin = 0; spin < 1000 && s.state.load(std::memory_order_acquire) == 2; ++spin) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (s.state.load(std::memory_order_acquire) == 3) {
      // Frames from kSignalFramesToSkip onward are copied, dropping the handler and the signal
      // trampoline so the stack starts where the thread was interrupted.
      for (int k = kSignalFramesToSkip; k < s.depth; ++k) {
        out[i].pcs.push_back(reinterpret_cast<uintptr_t>(s.frames[k]));
      }
      out[i].captured = true;
    }
  }
  // The count drops to zero first, so a handler that runs late matches no slot; then finished
  // slots are freed.
  g_slot_count.store(0, std::memory_order_release);
  for (size_t i = 0; i < tids.size(); ++i) {
    int done = 3;
    g_slots[i].state.compare_exchange_strong(done, 0);
    g_slots[i].tid.store(0, std::memory_order_relaxed);
  }
  // Names are read after the capture so that reading them does not lengthen the signal wait.
  for (ThreadStack& t : out) t.name = ThreadName(t.tid);
  return out;
}

std::string FrameLine(uintptr_t pc) {
  std::string name = SymbolizePc(pc, true);
  return fmt::format("#\t0x{:x}\t{}\n", pc, name.empty() ? "??" : name);
}

// debug=1: threads with the same stack grouped under one count; otherwise one block per
// thread.
Response Goroutine(const Request& r) {
  std::vector<ThreadStack> stacks = CaptureAllStacks();
  std::string out;
  if (r.QueryValue("debug") == "1") {
    // Grouping by the exact pc vector puts threads with identical stacks together, and all threads
    // without a stack share the empty key.
    std::map<std::vector<uintptr_t>, std::vector<const ThreadStack*>> groups;
    for (const ThreadStack& t : stacks) groups[t.pcs].push_back(&t);
    std::vector<std::pair<const std::vector<uintptr_t>*, std::vector<const ThreadStack*>*>> order;
    for (auto& [pcs, ts] : groups) order.emplace_back(&pcs, &ts);
    // Larger groups come first; stable_sort keeps equal-sized groups in the map's lexicographic pc
    // order.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second->size() > b.second->size(); });
    out = fmt::format("threads profile: total {}\n", stacks.size());
    for (const auto& [pcs, ts] : order) {
      out += fmt::format("{} @", ts->size());
      for (uintptr_t pc : *pcs) out += fmt::format(" 0x{:x}", pc);
      out += "\n# threads:";
      for (const ThreadStack* t : *ts) out += fmt::format(" {}({})", t->name, t->tid);
      out += '\n';
      if (pcs->empty()) out += "#\t(no stack: the thread did not answer)\n";
      for (uintptr_t pc : *pcs) out += FrameLine(pc);
      out += '\n';
    }
  } else {
    for (const ThreadStack& t : stacks) {
      out += fmt::format("thread {} \"{}\"{}:\n", t.tid, t.name,
                         t.captured ? "" : " [no stack: the thread did not answer]");
      for (uintptr_t pc : t.pcs) out += FrameLine(pc);
      out += '\n';
    }
  }
  return TextAnswer(200, std::move(out));
}

// Only lists the thread ids and names from /proc; no stacks are captured.
Response ThreadCreate(const Request&) {
  std::vector<pid_t> tids = ThreadIds();
  std::string out = fmt::format("threadcreate profile: total {}\n", tids.size());
  for (pid_t tid : tids) out += fmt::format("# thread {} \"{}\"\n", tid, ThreadName(tid));
  return TextAnswer(200, std::move(out));
}

Response Cmdline(const Request&) {
  std::string s = ReadWhole("/proc/self/cmdline");
  // Arguments are separated by NUL bytes; only the final NUL is dropped.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return TextAnswer(200, std::move(s));
}

// ---------------------------------------------------------------------------------------
// Symbol look-up as google-pprof asks for it.

Response SymbolCount(const Request&) {
  // A client asks this without a query to learn whether look-up is served; the non-zero count says
  // yes and is not the size of the table.
  return TextAnswer(200, "num_symbols: 1\n");
}

// Splits the words on '+' and trims trailing whitespace. strtoull with base 0 reads 0x hex,
// decimal and 0-prefixed octal. Words that do not parse, overflow or name nothing are left out
// without an error, so "0x401000+junk" yields at most one line.
Response SymbolLookup(const Request& r) {
  std::string body = r.body;
  if (body.empty()) body = r.query;  // "GET /symbol?0x1234+0x5678" works too
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('+', pos);
    if (end == std::string::npos) end = body.size();
    std::string word = body.substr(pos, end - pos);
    pos = end + 1;
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    if (word.empty()) continue;
    errno = 0;
    char* stop = nullptr;
    unsigned long long pc = std::strtoull(word.c_str(), &stop, 0);
    if (stop == word.c_str() || *stop != '\0' || errno != 0) continue;
    std::string name = SymbolizePc(static_cast<uintptr_t>(pc), false);
    if (name.empty()) continue;
    // Each address is printed as 16 zero-padded hex digits followed by its name without an offset.
    out += fmt::format("0x{:016x} {}\n", pc, name);
  }
  return TextAnswer(200, std::move(out));
}

// ---------------------------------------------------------------------------------------
// Execution trace

Response Trace(const PprofDeps& deps, const Request& r) {
  // A bad "seconds" value is answered with 400 before any trace starts.
  auto seconds = ParseSeconds(r);
  if (!seconds.ok()) return TextAnswer(400, std::string(seconds.status().message()));
  // Any failure of Start is answered with 409.
  if (!trace::Start().ok()) {
    return TextAnswer(409, "a trace is already running; try again when it has finished\n");
  }
  const bool finished = WaitWindow(deps, *seconds);
  // The trace is stopped even when the wait was cut short, so no capture is left running.
  trace::Capture c = trace::Stop();
  if (!finished) return StoppedAnswer();
  return Answer(200, kJsonType, trace::ToChromeJson(c, ::getpid()));
}

// ---------------------------------------------------------------------------------------
// Lock contention over a window.

Response Contention(const PprofDeps& deps, const Request& r) {
  auto seconds = ParseSeconds(r);
  if (!seconds.ok()) return TextAnswer(400, std::string(seconds.status().message()));
  // Taken before Enable, so the answer is the difference between two snapshots and covers only
  // waits inside the window.
  auto before = common::contention::Snapshot();
  common::contention::Enable();
  const bool finished = WaitWindow(deps, *seconds);
  // Disabled before the stop check, so recording ends on every path.
  common::contention::Disable();
  if (!finished) return StoppedAnswer();
  auto samples = common::contention::Since(before, common::contention::Snapshot());
  return TextAnswer(200, common::contention::LegacyText(samples));
}

// The exact prefix gives the index; any other path gets 404 with the rest of the path, so
// "/debug/pprof/foo" answers "Unknown profile: foo".
Response UnknownOrIndex(const Request& r) {
  if (r.path == kPrefix) return Index();
  std::string name = r.path.substr(kPrefix.size());
  return TextAnswer(404, fmt::format("Unknown profile: {}\n", name));
}

}  // namespace

// The program's .symtab comes first because it also names static functions; dladdr then covers
// shared libraries. The result is empty when neither names the address. with_offset appends "+0x"
// and the distance from the symbol's start.
std::string SymbolizePc(uintptr_t pc, bool with_offset) {
  if (const FuncSym* s = ProgramSymbols::Get().Find(pc)) {
    std::string name = Demangle(s->name.c_str());
    return with_offset ? fmt::format("{}+0x{:x}", name, pc - s->addr) : name;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
    std::string name = Demangle(info.dli_sname);
    const uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    return with_offset ? fmt::format("{}+0x{:x}", name, pc - start) : name;
  }
  return "";
}

// Decided at build time by whether the gperftools profiler is compiled in.
bool CpuProfilerAvailable() {
#ifdef VEXOLT_HAVE_PROFILER
  return true;
#else
  return false;
#endif
}

// Every route is loopback-only. Those that wait for a window or capture stacks run as kBlocking.
// deps is captured by value in each lambda.
void AddPprofRoutes(Router& router, PprofDeps deps) {
  constexpr Access kLo = Access::kLoopbackOnly;
  router.HandlePrefix("GET", std::string(kPrefix), UnknownOrIndex, kLo, Exec::kInline);
  router.Handle("GET", "/debug/pprof/profile", [deps](const Request& r) { return CpuProfile(deps, r); },
                kLo, Exec::kBlocking);
  router.Handle("GET", "/debug/pprof/heap", Heap, kLo, Exec::kBlocking);
  router.Handle("GET", "/debug/pprof/goroutine", Goroutine, kLo, Exec::kBlocking);
  router.Handle("GET", "/debug/pprof/threadcreate", ThreadCreate, kLo, Exec::kInline);
  router.Handle("GET", "/debug/pprof/cmdline", Cmdline, kLo, Exec::kInline);
  // A GET with a query is a look-up; a GET without one answers the symbol count.
  router.Handle("GET", "/debug/pprof/symbol",
                [](const Request& r) { return r.query.empty() ? SymbolCount(r) : SymbolLookup(r); },
                kLo, Exec::kBlocking);
  router.Handle("POST", "/debug/pprof/symbol", SymbolLookup, kLo, Exec::kBlocking);
  router.Handle("GET", "/debug/pprof/trace", [deps](const Request& r) { return Trace(deps, r); }, kLo,
                Exec::kBlocking);
  // Both paths are served by the same contention handler.
  for (const char* path : {"/debug/pprof/mutex", "/debug/pprof/block"}) {
    router.Handle("GET", path, [deps](const Request& r) { return Contention(deps, r); }, kLo,
                  Exec::kBlocking);
  }
}

}  // namespace vexolt::http
