#include "agent/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <absl/strings/ascii.h>
#include <gtest/gtest.h>

namespace vexolt::http {
namespace {

using namespace std::chrono_literals;

// A raw TCP client: what it sends is exactly what the test writes. Reads are bounded.
class Client {
 public:
  Client(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Ten-second receive and send time-outs, so a server that never answers fails the test instead
    // of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // A failed connect is only recorded; tests check connected() before sending.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Loops because send may take only part of the data; MSG_NOSIGNAL makes a closed peer return an
  // error instead of raising SIGPIPE.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One whole answer (status line, headers, Content-Length body); "" on close or time-out.
  std::string ReadAnswer() {
    while (true) {
      // Nothing is parsed until the whole header block has arrived; each pass that finds it
      // incomplete reads more via Fill.
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        std::string head = buf_.substr(0, end);
        // Content-Length is matched in either of these two spellings; an answer with neither, such
        // as 100 Continue, is taken as having an empty body.
        for (std::string key : {"Content-Length: ", "content-length: "}) {
          if (size_t p = head.find(key); p != std::string::npos) len = std::stoul(head.substr(p + key.size()));
        }
        // For a head ending at offset 40 with Content-Length 6, the answer spans 40 + 4 + 6 = 50
        // bytes; bytes beyond that stay in buf_ for the next call, which is how pipelined answers
        // are split.
        if (buf_.size() >= end + 4 + len) {
          std::string out = buf_.substr(0, end + 4 + len);
          buf_.erase(0, end + 4 + len);
          return out;
        }
      }
      if (!Fill()) return "";
    }
  }

  // True when the server closed the connection (bounded by the socket time-out).
  bool ClosedByPeer() {
    char c;
    while (true) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// The client that has something to read first (bounded wait); nullptr on time-out.
Client* FirstReadable(Client& a, Client& b) {
  // Both sockets are polled together for up to 10000 ms; if only the second is readable it is
  // returned.
  pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
  if (::poll(fds, 2, 10000) <= 0) return nullptr;
  return (fds[0].revents & POLLIN) ? &a : &b;
}

// For "HTTP/1.1 200 OK" the three characters from offset 9 give 200; an empty or too short answer
// gives 0.
int Status(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
std::string Body(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}
// Each extra header must end with CRLF; the final CRLF closes the header block.
std::string RawGet(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A handler that waits until the test opens the gate, and says when it started.
struct Gate {
  std::promise<void> entered, open;
  std::shared_future<void> opened = open.get_future().share();
};

class ServerTest : public ::testing::Test {
 protected:
  // Five routes cover the cases: /echo and /slow run on workers, /inner is refused on the host
  // listener, /headers returns every x-two value, /fast echoes the n query value.
  void StartServer(ServerOptions o = {}) {
    Router r;
    r.Handle("GET", "/fast", [](const Request& q) { return TextAnswer(200, "fast " + q.QueryValue("n")); });
    r.Handle("POST", "/echo", [](const Request& q) { return TextAnswer(200, q.body); }, Access::kAny, Exec::kBlocking);
    r.Handle("GET", "/inner", [](const Request&) { return TextAnswer(200, "inner"); }, Access::kLoopbackOnly);
    r.Handle("GET", "/headers", [](const Request& q) { return TextAnswer(200, q.Header("x-two")); });
    r.Handle(
        "GET", "/slow",
        [this](const Request&) {
          // Tells the test the handler is running on a worker before it waits, up to 30 s, for the
          // gate.
          gate_.entered.set_value();
          gate_.opened.wait_for(30s);
          return TextAnswer(200, "slow");
        },
        Access::kAny, Exec::kBlocking);
    if (o.host_ip.empty()) o.host_ip = "127.0.0.2";
    server_ = std::make_unique<Server>(std::move(r), o);
    ASSERT_TRUE(server_->Start().ok());
  }
  // The gate is opened before Stop, since Stop waits for running handlers and a /slow handler
  // still waiting would hold it for up to 30 s; a second set_value throws future_error, which is
  // ignored when the test already opened it.
  void TearDown() override {
    try {
      gate_.open.set_value();
    } catch (const std::future_error&) {
    }
    if (server_) server_->Stop();
  }
  int port() const { return server_->loopback_port(); }

  Gate gate_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, KeepAliveCloseAndListeners) {
  StartServer();
  Client c("127.0.0.1", port());
  ASSERT_TRUE(c.connected());
  // Two requests in one write, answered in order on the same connection.
  ASSERT_TRUE(c.Send(RawGet("/fast?n=1") + RawGet("/fast?n=2", "X-Two: a\r\n")));
  EXPECT_EQ(Body(c.ReadAnswer()), "fast 1");
  EXPECT_EQ(Body(c.ReadAnswer()), "fast 2");
  ASSERT_TRUE(c.Send(RawGet("/headers", "X-Two: a\r\nx-two: b\r\n")));
  // Two header lines with the same name in different cases are returned joined by ", ".
  EXPECT_EQ(Body(c.ReadAnswer()), "a, b");
  ASSERT_TRUE(c.Send(RawGet("/fast?n=3", "Connection: close\r\n")));
  std::string last = c.ReadAnswer();
  EXPECT_EQ(Status(last), 200);
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
  // After an answer marked Connection: close the server closes the socket itself.
  EXPECT_TRUE(c.ClosedByPeer());

  struct Case {
    std::string ip;
    int port;
    std::string request;
    int status;
  } cases[] = {
      {"127.0.0.1", server_->loopback_port(), RawGet("/inner"), 200},
      {"127.0.0.2", server_->host_port(), RawGet("/inner"), 403},
      {"127.0.0.2", server_->host_port(), RawGet("/fast"), 200},
      {"127.0.0.1", port(), RawGet("/fast/"), 301},
      {"127.0.0.1", port(), RawGet("/nothing"), 404},
      {"127.0.0.1", port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200},
      {"127.0.0.1", port(), "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       200},
      {"127.0.0.1", port(), "GARBAGE\r\n\r\n", 400},
  };
  // Each case uses a fresh connection: /inner is refused (403) on the host listener only, "/fast/"
  // redirects (301), and the chunked body "2\r\nab\r\n0" reaches the echo handler.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ip + " " + k.request.substr(0, 20));
    Client cl(k.ip, k.port);
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.Send(k.request));
    EXPECT_EQ(Status(cl.ReadAnswer()), k.status);
  }
}

TEST_F(ServerTest, LimitsAnswerAndClose) {
  ServerOptions o;
  o.body_limit = 1024;
  StartServer(o);
  // 70 KiB of header value exceeds the default 64 KiB header limit, so the answer is 431.
  const std::string big_header = "X-Big: " + std::string(70 << 10, 'a') + "\r\n";
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {RawGet("/fast", big_header), 431, ""},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'b'), 413, ""},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'c') +
           "\r\n0\r\n\r\n",
       413, ""},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'd'), 200,
       std::string(1024, 'd')},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 200, ""},
  };
  // The chunk size 800 is hexadecimal, 2048 bytes, over the 1024 limit like the Content-Length
  // case; exactly 1024 bytes is accepted, so the limit is inclusive.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 40));
    Client c("127.0.0.1", port());
    ASSERT_TRUE(c.connected());
    c.Send(k.request);  // the server may answer and stop reading before all is sent
    std::string answer = c.ReadAnswer();
    EXPECT_EQ(Status(answer), k.status) << answer.substr(0, 200);
    if (k.status == 200) {
      EXPECT_EQ(Body(answer), k.body);
    } else {
      // Every refusal here also ends the connection.
      EXPECT_TRUE(c.ClosedByPeer());
    }
  }
}

TEST_F(ServerTest, ExpectContinue) {
  StartServer();
  Client c("127.0.0.1", port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(Status(c.ReadAnswer()), 100);
  ASSERT_TRUE(c.Send("hello"));
  std::string answer = c.ReadAnswer();
  EXPECT_EQ(Status(answer), 200);
  EXPECT_EQ(Body(answer), "hello");
}

TEST_F(ServerTest, SlowClientsDelayNobody) {
  ServerOptions o;
  o.header_timeout = 300ms;  // short here so the drop is seen within the test
  StartServer(o);
  // A client that sends part of its headers and then nothing.
  Client slow_header("127.0.0.1", port());
  // The header block is left unfinished, so only the 300 ms header time-out can end this
  // connection.
  ASSERT_TRUE(slow_header.Send("GET /fast HTTP/1.1\r\nHo"));
  // A handler that blocks on a worker.
  Client blocked("127.0.0.1", port());
  ASSERT_TRUE(blocked.Send(RawGet("/slow")));
  // From here one worker is occupied by /slow for the rest of the checks below.
  ASSERT_EQ(gate_.entered.get_future().wait_for(30s), std::future_status::ready);

  // Others are served meanwhile, on both listeners.
  Client other("127.0.0.1", port());
  ASSERT_TRUE(other.Send(RawGet("/fast?n=7")));
  EXPECT_EQ(Body(other.ReadAnswer()), "fast 7");
  Client host("127.0.0.2", server_->host_port());
  ASSERT_TRUE(host.Send(RawGet("/fast?n=8")));
  EXPECT_EQ(Body(host.ReadAnswer()), "fast 8");

  // The slow header client is dropped; the blocked request completes once released.
  EXPECT_TRUE(slow_header.ClosedByPeer());
  gate_.open.set_value();
  EXPECT_EQ(Body(blocked.ReadAnswer()), "slow");
}

// With one worker and a queue of one, /slow occupies the worker, one echo request waits in the
// queue and the next is answered 503 at once.
TEST_F(ServerTest, FullWorkerQueueAnswers503) {
  ServerOptions o;
  o.workers = 1;
  o.queue_limit = 1;
  StartServer(o);
  Client first("127.0.0.1", port());
  ASSERT_TRUE(first.Send(RawGet("/slow")));
  ASSERT_EQ(gate_.entered.get_future().wait_for(30s), std::future_status::ready);
  // The worker is busy: of two more blocking requests one waits in the queue, the other is
  // refused at once.
  Client a("127.0.0.1", port()), b("127.0.0.1", port());
  ASSERT_TRUE(a.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"));
  ASSERT_TRUE(b.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb"));
  // Only the refused client has anything to read before the gate opens, so whichever becomes
  // readable first is the refused one.
  Client* refused = FirstReadable(a, b);
  ASSERT_NE(refused, nullptr);
  Client* waiting = refused == &a ? &b : &a;
  EXPECT_EQ(Status(refused->ReadAnswer()), 503);
  gate_.open.set_value();
  // The single worker finishes /slow first and only then runs the queued echo.
  EXPECT_EQ(Body(first.ReadAnswer()), "slow");
  std::string answer = waiting->ReadAnswer();
  EXPECT_EQ(Status(answer), 200);
  EXPECT_EQ(Body(answer), waiting == &a ? "a" : "b");
}

TEST(ServerBindTest, ListenerFailuresAreReturned) {
  // Port 0, so both listeners of this server get free ports; the loopback one becomes the taken
  // port for the cases.
  Server first(Router{}, ServerOptions{.host_ip = "127.0.0.2"});
  ASSERT_TRUE(first.Start().ok());
  const int taken = first.loopback_port();
  struct Case {
    std::string host_ip;
    std::string want;
  } cases[] = {
      // The loopback port is taken by the first server.
      {"127.0.0.2", "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: "},
      // Both listeners on the same address.
      {"127.0.0.1", "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: "},
      {"not-an-ip", "listen tcp not-an-ip:" + std::to_string(taken) + ": "},
  };
  // For an address that does not parse, the message carries only the "listen tcp <addr>: " prefix
  // checked here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_ip);
    ServerOptions o;
    o.host_ip = c.host_ip;
    o.port = taken;
    Server s(Router{}, o);
    absl::Status st = s.Start();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(std::string(st.message()).starts_with(c.want)) << st.message();
  }
  // ip 127.0.0.1 on a free port: the loopback listener collides with the host one.
  ServerOptions same;
  same.host_ip = "127.0.0.1";
  same.port = taken;
  // Frees the taken port first, so the only possible failure below is the second listener
  // colliding with the first on 127.0.0.1.
  first.Stop();
  Server s(Router{}, same);
  absl::Status st = s.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(absl::AsciiStrToLower(st.message()).find("address already in use"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace vexolt::http
