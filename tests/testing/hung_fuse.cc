/*
 * Builds a FUSE mount that never answers, inside a forked child with its own mount namespace, plus
 * a table-driven fake statfs that can be made to block. HungFuse talks to the child over two
 * pipes. The command pipe carries 'r' to close the FUSE connection, and its end of input makes the
 * child exit. The ack pipe carries two-int messages of the form {step, errno}, where a step of 0
 * means success. FakeStatfs keeps all its tables in one shared State under a single mutex, and the
 * closure returned by Fn counts calls, parks hanging paths on the condition variable, then answers
 * from the table.
 */
#include "testing/hung_fuse.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vexolt::testing {
namespace {

// Bounds each wait for a child reply, so a stuck child fails the constructor or Release instead of
// hanging the test.
constexpr int kAckTimeoutMs = 10000;

// Child side: only async-signal-safe calls. Reports 0 or the failing step and errno.
[[noreturn]] void Child(int fuse_fd, const char* before, const char* hung, const char* after,
                        const char* opts, int cmd, int ack) {
  auto fail = [ack](int step) {
    int msg[2] = {step, errno};
    (void)!write(ack, msg, sizeof msg);
    // _exit, not exit, so handlers and stdio buffers copied from the parent by fork are not run.
    _exit(1);
  };
  if (unshare(CLONE_NEWNS) != 0) fail(1);
  // Making / recursively private keeps the new mounts from propagating back into the parent's
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2);
  if (mount("vexolt-live", before, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) fail(3);
  if (mount("vexolt-hung", hung, "fuse", MS_NOSUID | MS_NODEV, opts) != 0) fail(4);
  if (mount("vexolt-live", after, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) fail(5);
  int ok[2] = {0, 0};
  (void)!write(ack, ok, sizeof ok);
  char c;
  // 'r': close the connection; end of input: leave (the namespace goes with the child).
  while (read(cmd, &c, 1) == 1) {
    // Because the parent already closed its copy, this close is the last holder, and it ends the
    // connection. A repeated 'r' only acknowledges.
    if (c == 'r' && fuse_fd >= 0) {
      close(fuse_fd);
      fuse_fd = -1;
    }
    (void)!write(ack, ok, sizeof ok);
  }
  _exit(0);
}

// Returns false on timeout, on a poll error, or on a short read, which includes the 0 that read
// returns when the child has exited.
bool ReadAck(int fd, int msg[2]) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kAckTimeoutMs) != 1) return false;
  return read(fd, msg, 2 * sizeof(int)) == static_cast<ssize_t>(2 * sizeof(int));
}

}  // namespace

HungFuse::HungFuse(const std::string& dir) : dir_(dir) {
  const std::string before = dir + "/before", hung = dir + "/hung", after = dir + "/after";
  // mkdir errors are ignored, so an existing directory is fine. A real failure shows up later as a
  // failed mount step.
  for (const std::string& d : {before, hung, after}) mkdir(d.c_str(), 0755);
  // Close-on-exec: only the forked child below may keep it; processes that other threads
  // spawn meanwhile must not.
  const int fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_fd < 0) {
    error_ = std::string("open /dev/fuse: ") + std::strerror(errno);
    return;
  }
  // The fd number stays valid in the child because fork copies the descriptor table, and
  // close-on-exec does not matter there because the child never execs.
  const std::string opts =
      "fd=" + std::to_string(fuse_fd) + ",rootmode=40000,user_id=0,group_id=0";
  int cmd[2], ack[2];
  if (pipe2(cmd, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(fuse_fd);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(cmd[1]);
    close(ack[0]);
    Child(fuse_fd, before.c_str(), hung.c_str(), after.c_str(), opts.c_str(), cmd[0], ack[1]);
  }
  // Only the child keeps the connection open.
  close(fuse_fd);
  close(cmd[0]);
  close(ack[1]);
  cmd_fd_ = cmd[1];
  ack_fd_ = ack[0];
  // The pipe ends are stored before this check, so the destructor still closes them. A negative
  // pid_ makes it skip waiting.
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  int msg[2];
  if (!ReadAck(ack_fd_, msg)) {
    error_ = "the mounting child did not answer";
  } else if (msg[0] != 0) {
    // Indexed by the child's step numbers 1 to 5; entry 0 is unused because 0 means success.
    static const char* kSteps[] = {"", "unshare(CLONE_NEWNS)", "make / private", "mount tmpfs",
                                   "mount fuse", "mount tmpfs"};
    error_ = std::string(kSteps[msg[0]]) + ": " + std::strerror(msg[1]);
  }
}

HungFuse::~HungFuse() {
  if (cmd_fd_ >= 0) close(cmd_fd_);  // the child leaves on end of input
  if (ack_fd_ >= 0) close(ack_fd_);
  if (pid_ <= 0) return;
  // Polls every 5 ms for up to 10 s, then kills the child and reaps it with a blocking wait, so no
  // zombie remains.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Paths under /proc/<pid>/root resolve in the child's mount namespace, and they do so only while
// the child lives.
std::string HungFuse::Root() const { return "/proc/" + std::to_string(pid_) + "/root"; }
std::string HungFuse::ProcDir() const { return "/proc/" + std::to_string(pid_); }

bool HungFuse::Release() {
  if (write(cmd_fd_, "r", 1) != 1) return false;
  int msg[2];
  return ReadAck(ack_fd_, msg) && msg[0] == 0;
}

FakeStatfs::FakeStatfs() : state_(std::make_shared<State>()) {}

void FakeStatfs::Set(const std::string& path, absl::StatusOr<sys::StatfsResult> result) {
  std::lock_guard lk(state_->mu);
  state_->results.insert_or_assign(path, std::move(result));
}

void FakeStatfs::Hang(const std::string& path) {
  std::lock_guard lk(state_->mu);
  state_->hang[path] = true;
}

void FakeStatfs::Release() {
  std::lock_guard lk(state_->mu);
  // released is never reset, so every later call of a hanging path passes straight through.
  state_->released = true;
  state_->cv.notify_all();
}

int FakeStatfs::Calls(const std::string& path) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->calls.find(path);
  return it == state_->calls.end() ? 0 : it->second;
}

int FakeStatfs::Waiting() const {
  std::lock_guard lk(state_->mu);
  return state_->waiting;
}

bool FakeStatfs::WaitForWaiting(int n) const {
  std::unique_lock lk(state_->mu);
  // Relies on Fn notifying the condition variable each time waiting changes.
  return state_->cv.wait_for(lk, std::chrono::seconds(30), [&] { return state_->waiting >= n; });
}

sys::StatfsFn FakeStatfs::Fn() const {
  // Captures the shared_ptr by value, so the function keeps working after the FakeStatfs is
  // destroyed.
  return [s = state_](const std::string& path) -> absl::StatusOr<sys::StatfsResult> {
    std::unique_lock lk(s->mu);
    // Counted before the hang check, so Calls includes calls still waiting or timed out.
    ++s->calls[path];
    if (s->hang.contains(path)) {
      ++s->waiting;
      s->cv.notify_all();
      const bool released =
          s->cv.wait_for(lk, std::chrono::seconds(30), [&] { return s->released; });
      --s->waiting;
      // Notifies again after the decrement, so WaitForWaiting callers see the count change.
      s->cv.notify_all();
      if (!released) return absl::DeadlineExceededError("timed out");
    }
    auto it = s->results.find(path);
    // Reached also by released hanging calls, which answer from the table like any other call.
    if (it == s->results.end()) return absl::NotFoundError("no such file or directory");
    return it->second;
  };
}

}  // namespace vexolt::testing
