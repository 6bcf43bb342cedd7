// google-pprof reads the CPU profile of the profiling routes. The routes are served by a
// minimal HTTP/1.1 server inside the test process, so the profile is the test process's own
// (a thread of it burns CPU in a function with a known name).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/http/pprof.h"
#include "agent/http/router.h"
#include "common/clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vexolt::http {
namespace {

using ::testing::HasSubstr;

// One connection at a time, "Connection: close" on every answer: enough for google-pprof,
// which fetches its pages one after another with curl.
class TinyServer {
 public:
  explicit TinyServer(const Router& router) : router_(router) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started only after the socket is listening and port_ is set, so Serve never polls an unbound
    // descriptor.
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  // Serve checks the stop token at least every 100 ms, so the join ends soon after; fd_ is closed
  // only after the join, so the thread never polls a closed descriptor.
  ~TinyServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Handles one connection at a time: accept, serve it fully, close it, then poll again.
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Ten-second receive and send timeouts keep a stalled client from blocking this loop, and
      // therefore the destructor, indefinitely.
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      HandleOne(c);
      ::close(c);
    }
  }

  // Reads until the blank line, parses the request line and headers, reads the body up to
  // Content-Length, then writes the router's answer. It returns without answering if the peer
  // closes, a receive fails, or more than 1 MiB (1048576 bytes) arrives without a header end.
  void HandleOne(int c) {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0 || in.size() > (1 << 20)) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Request r;
    r.listener = Listener::kLoopback;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    // For "GET /debug/pprof/profile?seconds=2 HTTP/1.1": method "GET", path
    // "/debug/pprof/profile", query "seconds=2".
    size_t sp2 = line.find(' ', sp1 + 1);
    r.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    size_t length = 0;
    // pos sits on the "\r\n" before each header line, and pos + 2 skips it. The last header runs
    // to the end of head, because head stops before "\r\n\r\n".
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      // Names are lowercased, so "Content-Length" matches here and headers is keyed in lowercase.
      // A repeated header keeps its last value.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      r.headers[name] = value;
    }
    // Bytes past the blank line that arrived with the header are the body's start.
    r.body = in.substr(head_end + 4);
    while (r.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      r.body.append(buf, static_cast<size_t>(n));
    }
    Response out = router_.Dispatch(r);
    // The reason phrase is always "X". Content-Length marks where the body ends, and Connection:
    // close tells the client the socket closes after it.
    std::string wire = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        out.status, out.content_type, out.body.size());
    wire += out.body;
    // Loops over partial sends. MSG_NOSIGNAL makes a vanished peer return an error instead of
    // raising SIGPIPE in the test process.
    for (size_t sent = 0; sent < wire.size();) {
      ssize_t n = ::send(c, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Must outlive the server; the fixture declares router_ before server_, so it is destroyed after
  // it.
  const Router& router_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// noinline keeps the function's own frame, so profile samples carry its name. The volatile x keeps
// the loop from being optimised away.
[[gnu::noinline]] double BurnCpuInPprofMarker(std::stop_token st) {
  volatile double x = 1.0;
  while (!st.stop_requested()) {
    for (int i = 0; i < 100000; ++i) x = std::sqrt(x + i);
  }
  return x;
}

class PprofE2eTest : public ::testing::Test {
 protected:
  // Routes are added before the server starts, and the burner runs throughout, so every profile
  // taken has samples in the marker.
  void SetUp() override {
    if (!CpuProfilerAvailable()) GTEST_SKIP() << "no CPU profiler in this build";
    AddPprofRoutes(router_, PprofDeps{common::SystemClock()});
    server_ = std::make_unique<TinyServer>(router_);
    burner_ = std::jthread([](std::stop_token st) {
      pthread_setname_np(pthread_self(), "cpu-burner");
      BurnCpuInPprofMarker(st);
    });
  }

  // env sets PPROF_TMPDIR to the test's temporary directory for google-pprof's saved profiles;
  // each run is limited to 120 s.
  testing::RunResult Pprof(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "PPROF_TMPDIR=" + tmp_.path(), "google-pprof"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, "", std::chrono::seconds(120));
  }

  std::string Url(const std::string& rest) {
    return fmt::format("http://127.0.0.1:{}/debug/pprof/{}", server_->port(), rest);
  }

  // Members are destroyed in reverse order: burner_ is stopped and joined first, then the server,
  // the router and the directory.
  testing::TempDir tmp_;
  Router router_;
  std::unique_ptr<TinyServer> server_;
  std::jthread burner_;
};

TEST_F(PprofE2eTest, GooglePprofPrintsASymbolisedCpuProfile) {
  // The running test binary, so google-pprof can symbolise from the same executable that is being
  // profiled.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string what;
    std::vector<std::string> args;
  } cases[] = {
      // The program given: google-pprof symbolises from the binary.
      {"with the binary", {"--text", self, Url("profile?seconds=2")}},
      // No program: it asks the symbol route and the cmdline route.
      {"through the symbol route", {"--text", "--seconds=2", Url("profile")}},
  };
  for (const Case& c : cases) {
    testing::RunResult r = Pprof(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
    EXPECT_THAT(r.out, HasSubstr("Total:")) << c.what << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("BurnCpuInPprofMarker")) << c.what << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace vexolt::http
