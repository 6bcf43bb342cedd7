#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.h"

extern char** environ;

namespace vexolt::testing {
namespace {
std::string TempFile(const char* tag) {
  std::string tmpl = std::string("/tmp/vexolt-proc-") + tag + "-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) close(fd);
  return tmpl;
}
}  // namespace

Process::Process(std::vector<std::string> argv, const std::string& cwd) {
  out_path_ = TempFile("out");
  err_path_ = TempFile("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> cargv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  int rc = posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
}

Process::~Process() {
  if (!exited_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

void Process::Signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

Process::Change Process::WaitForChange(std::chrono::milliseconds timeout, bool stops) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG | (stops ? WUNTRACED : 0));
    if (r == pid_ && WIFSTOPPED(st)) return Change::kStopped;
    if (r == pid_) {
      exited_ = true;
      exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return Change::kExited;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Change::kNone;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool Process::Freeze(std::chrono::milliseconds timeout) {
  if (exited_) return false;
  kill(pid_, SIGSTOP);
  return WaitForChange(timeout, /*stops=*/true) == Change::kStopped;
}

bool Process::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return true;
  return WaitForChange(timeout, /*stops=*/false) == Change::kExited;
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) return true;
    if (Wait(std::chrono::milliseconds(0))) break;  // ended without printing it
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos;
}

RunResult RunProgram(std::vector<std::string> argv, const std::string& cwd, std::chrono::milliseconds timeout) {
  Process p(std::move(argv), cwd);
  if (!p.Wait(timeout)) {
    p.Signal(SIGKILL);
    p.Wait(std::chrono::seconds(5));
    return {-1, p.Stdout(), p.Stderr()};
  }
  return {p.exit_code(), p.Stdout(), p.Stderr()};
}

std::string AgentLog(const std::string& logdir) {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logdir, ec)) {
    if (e.path().filename().string().rfind("tessaro_", 0) == 0) text += ReadFile(e.path().string());
  }
  return text;
}

}  // namespace vexolt::testing
