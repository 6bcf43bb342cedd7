/*
 * Runs external programs under a time limit without starting threads. Spawn finds the program on
 * PATH and starts it with posix_spawn as leader of a new process group, with standard input from
 * /dev/null and standard output (and optionally standard error) on a close-on-exec pipe. Run then
 * alternates non-blocking waitpid with poll on the pipe, and on a pidfd where the kernel has one,
 * until the process is reaped and the pipe has reached its end, or until the deadline. On
 * time-out, TimedOut sends SIGKILL to the group and waits briefly; a leader not reaped by then
 * goes on a mutex-guarded pending list that the next Run retries.
 */
#include "agent/plugins/cmd_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <absl/status/statusor.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/random.h"
#include "log/log.h"

extern char** environ;

namespace vexolt::plugins {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// After the SIGKILL of a time-out, how long the runner waits for the leader to die before it
// leaves the reaping to a later run.
constexpr milliseconds kReapAfterKill{200};

std::string ErrnoString(int err) { return std::strerror(err); }

// The program argv0 names: itself when it holds a "/", else the first executable regular
// file of that name on PATH.
absl::StatusOr<std::string> LookPath(const std::string& file) {
  // A name with a slash is used as given, unchecked; if that file is missing, posix_spawn reports
  // the error.
  if (file.find('/') != std::string::npos) return file;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    // An empty PATH element, as in "a::b" or a leading or trailing colon, stands for the current
    // directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + file;
    struct stat st;
    // access(X_OK) alone also passes for a searchable directory, so the regular-file check is
    // needed too.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // The last element has no colon after it; for "/bin:/usr/bin" the loop tries /bin/file, then
    // /usr/bin/file, then stops.
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return absl::NotFoundError("exec: \"" + file + "\": executable file not found in $PATH");
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    // Lowercases the first letter of the description, so "Killed" gives "signal: killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status unknown";
}

// A descriptor that becomes readable when the process ends (Linux 5.3 and later); -1 where
// the kernel has none, and the wait falls back to short sleeps.
int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Children killed at a time-out that had not died when the runner returned.
std::mutex pending_mu;
std::vector<pid_t>& Pending() {
  static auto* pending = new std::vector<pid_t>;  // lives until exit
  return *pending;
}

void ReapPending() {
  std::lock_guard lk(pending_mu);
  auto& pending = Pending();
  // Drops each pid that is reaped now or that waitpid no longer knows (ECHILD); the others stay
  // for the next call.
  std::erase_if(pending, [](pid_t pid) {
    int status;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// Waits until pid has ended and is reaped, at most until deadline. True when reaped.
bool ReapUntil(pid_t pid, int pidfd, steady_clock::time_point deadline, int* status) {
  milliseconds backoff{1};
  while (true) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    // Rounded up, so 0.4 ms left becomes a 1 ms wait rather than 0, which would spin.
    auto left = std::chrono::ceil<milliseconds>(deadline - now);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Without a pidfd, the sleeps are 1, 2, 4, 8, then 10 ms per round, never past the deadline.
      const auto pause = std::min(left, backoff);
      usleep(static_cast<useconds_t>(pause.count() * 1000));
      backoff = std::min(backoff * 2, milliseconds(10));
    }
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  // Reset to -1 so a later call, such as the one in the destructor, does not close the number
  // again.
  fd = -1;
}

// Kills the group of a process still running and reaps it, or leaves it to a later run.
void KillAndReap(pid_t pid) {
  (void)kill(-pid, SIGKILL);
  const int pidfd = PidFd(pid);
  int status;
  if (!ReapUntil(pid, pidfd, steady_clock::now() + kReapAfterKill, &status)) {
    std::lock_guard lk(pending_mu);
    Pending().push_back(pid);
  }
  if (pidfd >= 0) close(pidfd);
}

}  // namespace

struct CmdRunner {
  static void Spawn(Cmd& c) {
    auto path = LookPath(c.argv_.empty() ? std::string() : c.argv_[0]);
    // An empty argv first passes "" to LookPath; that result is replaced by this error.
    if (c.argv_.empty()) path = absl::InvalidArgumentError("exec: no command");
    if (!path.ok()) {
      c.start_error_ = path.status();
      return;
    }
    c.path_ = *path;

    int fds[2];
    // Both ends are close-on-exec; the child gets the write end only through dup2 onto 1 (and 2),
    // which clears the flag, so neither pipe end leaks into it or into other spawned children.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      c.start_error_ = absl::InternalError("pipe: " + ErrnoString(errno));
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (c.opts_.capture_stderr) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default handling of every signal keep the child from inheriting what the
    // agent blocks or ignores, SIGPIPE included.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the child leader of a new group whose id equals its pid, which lets kill(-pid)
    // reach every descendant that stays in it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(c.argv_.size() + 1);
    for (auto& a : c.argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, c.path_.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // Without closing the parent's write end, read would never return 0, since one writer would
    // always remain.
    close(fds[1]);
    if (err != 0) {
      close(fds[0]);
      c.start_error_ = absl::InternalError("fork/exec " + c.path_ + ": " + ErrnoString(err));
      return;
    }
    c.pid_ = pid;
    c.out_fd_ = fds[0];
  }

  // Reads what is there; closes the descriptor at its end.
  static void ReadSome(Cmd& c, int64_t jobId) {
    char buf[65536];
    const ssize_t n = read(c.out_fd_, buf, sizeof buf);
    if (n > 0) {
      // room is 0 once the cap is reached; the min keeps the subtraction from underflowing. With a
      // cap of 1048576, 1000000 bytes kept and 65536 read, room is 48576 and the rest is dropped.
      const size_t room = c.opts_.max_output - std::min(c.opts_.max_output, c.out_.size());
      c.out_.append(buf, std::min(room, static_cast<size_t>(n)));
      // Reading goes on past the cap so a child writing into a full pipe does not block;
      // truncated_ limits the warning to one per command.
      if (static_cast<size_t>(n) > room && !c.truncated_) {
        c.truncated_ = true;
        log::WARNF("[plugins][CmdRunWithTimeout] output of process:{} cut at {} bytes,jobid:{}", c.path_,
                   c.opts_.max_output, jobId);
      }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      CloseFd(c.out_fd_);
    }
  }

  static CmdResult Run(Cmd& c, milliseconds timeout, int64_t jobId) {
    ReapPending();
    // Set before the early return so the destructor never kills a process this call has taken
    // charge of.
    c.waited_ = true;
    if (c.pid_ < 0) return {c.start_error_, false};

    const auto deadline = steady_clock::now() + timeout;
    int pidfd = PidFd(c.pid_);
    bool exited = false;
    int status = 0;
    milliseconds backoff{1};
    while (true) {
      if (!exited) {
        const pid_t r = waitpid(c.pid_, &status, WNOHANG);
        if (r == c.pid_) {
          exited = true;
        } else if (r < 0 && errno == ECHILD) {
          exited = true;  // reaped elsewhere (SIGCHLD ignored): no status to report
          status = 0;
        }
      }
      // Both the leader's end and the pipe's end are needed; descendants holding the write end
      // keep the loop reading until they close it or the deadline passes.
      if (exited && c.out_fd_ < 0) break;
      const auto now = steady_clock::now();
      if (now >= deadline) return TimedOut(c, pidfd, exited, jobId);
      const auto left = std::chrono::ceil<milliseconds>(deadline - now);

      pollfd p[2];
      int n = 0;
      if (c.out_fd_ >= 0) p[n++] = {c.out_fd_, POLLIN, 0};
      if (!exited && pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
      milliseconds wait = left;
      // With the pipe closed and no pidfd, poll gets no descriptors and acts as a growing sleep.
      if (!exited && pidfd < 0 && c.out_fd_ < 0) {
        // Output ended but the process runs on, and there is no descriptor to wait on.
        wait = std::min(left, backoff);
        backoff = std::min(backoff * 2, milliseconds(10));
      }
      const int ready = poll(p, static_cast<nfds_t>(n), static_cast<int>(wait.count()));
      // p[0] is the pipe whenever out_fd_ >= 0, since it is added first.
      if (ready > 0 && c.out_fd_ >= 0 && p[0].revents != 0) ReadSome(c, jobId);
    }
    if (pidfd >= 0) close(pidfd);
    // In the ECHILD case status is 0, which counts as success.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {absl::OkStatus(), false};
    return {absl::UnknownError(ExitText(status)), false};
  }

  static CmdResult TimedOut(Cmd& c, int pidfd, bool exited, int64_t jobId) {
    log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:{} will be killed,jobid:{}", c.path_, jobId);
    CloseFd(c.out_fd_);
    CmdResult res{absl::OkStatus(), true};
    // A failed kill, for example when no process of the group remains, is reported in err while
    // timedOut stays true.
    if (kill(-c.pid_, SIGKILL) != 0) {
      const std::string err = ErrnoString(errno);
      log::ERRORF("[plugins][CmdRunWithTimeout] kill process:{} failed, error:{},jobid:{}", c.path_, err, jobId);
      res.err = absl::UnknownError(err);
    }
    int status;
    // A leader already reaped in Run needs no further wait.
    if (!exited && !ReapUntil(c.pid_, pidfd, steady_clock::now() + kReapAfterKill, &status)) {
      std::lock_guard lk(pending_mu);
      Pending().push_back(c.pid_);
    }
    if (pidfd >= 0) close(pidfd);
    return res;
  }
};

std::unique_ptr<Cmd> Cmd::Start(std::vector<std::string> argv, Options opts) {
  std::unique_ptr<Cmd> c(new Cmd());
  c->argv_ = std::move(argv);
  c->opts_ = opts;
  CmdRunner::Spawn(*c);
  return c;
}

std::unique_ptr<Cmd> Cmd::Shell(const std::string& line, Options opts) {
  return Start({"sh", "-c", line}, opts);
}

Cmd::~Cmd() {
  CloseFd(out_fd_);
  // pid_ is positive only after a successful spawn.
  if (pid_ > 0 && !waited_) KillAndReap(pid_);
}

CmdResult CmdRunWithTimeout(Cmd& cmd, milliseconds timeout, int64_t jobId) {
  return CmdRunner::Run(cmd, timeout, jobId);
}

int64_t NewJobId() { return common::RandInt(1000); }

namespace {
CommandOutput RunCmd(std::unique_ptr<Cmd> cmd, milliseconds timeout) {
  const CmdResult r = CmdRunWithTimeout(*cmd, timeout, NewJobId());
  CommandOutput out{r.err, r.timedOut, {}};
  // On an error or a time-out the partial output is dropped.
  if (r.err.ok() && !r.timedOut) out.out = cmd->TakeOutput();
  return out;
}
}  // namespace

CommandOutput SystemCommandRunner::Shell(const std::string& line, milliseconds timeout) {
  return RunCmd(Cmd::Shell(line), timeout);
}

CommandOutput SystemCommandRunner::Exec(const std::vector<std::string>& argv, milliseconds timeout) {
  return RunCmd(Cmd::Start(argv), timeout);
}

size_t PendingReapsForTest() {
  // Reaps first, so the count holds only children still not gone.
  ReapPending();
  std::lock_guard lk(pending_mu);
  return Pending().size();
}

}  // namespace vexolt::plugins
