#include "agent/http/server.h"

// Asio orders its handler memory with fences, which ThreadSanitizer does not model; GCC says
// so once per handler type. The handler queues are also guarded by mutexes, which it does see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory_resource>
#include <new>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <absl/strings/str_cat.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "agent/http/request_from_message.h"
#include "agent/toolkits/sys/text.h"
#include "common/memory.h"

namespace vexolt::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a connection whose request was refused unread (413, 431, 400) is drained before
// it is closed, so that the client reads the answer instead of a reset.
constexpr std::chrono::seconds kLingerTime{30};
constexpr size_t kDrainBytes = 16384;
// What an idle keep-alive connection reads its next request's first bytes into.
constexpr size_t kIdleReadBytes = 512;
// After a burst of requests, the server without a connection this long gives the
// allocator's free pages and the connection pool back to the system. (Threads' allocation
// caches are left alone: flushing them after each burst made tcmalloc's shared free lists grow
// round after round.)
constexpr std::chrono::seconds kIdleRelease{2};
// Connections' blocks up to this size come from the connection pool; larger ones (a buffer
// grown for a large body) are mapped on their own.
constexpr size_t kLargestPooledBlock = size_t{64} << 10;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer checks each allocation only when it comes from the allocator itself.
constexpr bool kPoolConnections = false;
#else
constexpr bool kPoolConnections = true;
#endif

}  // namespace

// Memory mapped straight from the system, so that what is given back leaves the process.
// Outside the anonymous namespace because Server::Impl holds one.
class MappedResource final : public std::pmr::memory_resource {
 private:
  static size_t Page() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
  static size_t Round(size_t n) { return (n + Page() - 1) / Page() * Page(); }
  static char* Map(size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  void* do_allocate(size_t bytes, size_t align) override {
    const size_t size = Round(bytes);
    if (align <= Page()) return Map(size);
    // Stricter than a page: map more and give back the ends.
    const size_t span = size + align;
    char* raw = Map(span);
    char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + align - 1) & ~(uintptr_t{align} - 1));
    if (p != raw) ::munmap(raw, static_cast<size_t>(p - raw));
    if (raw + span != p + size) ::munmap(p + size, static_cast<size_t>(raw + span - (p + size)));
    return p;
  }
  void do_deallocate(void* p, size_t bytes, size_t) override { ::munmap(p, Round(bytes)); }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// Runs blocking handlers on a few named threads; the queue in front of them is bounded.
// Outside the anonymous namespace because Server::Impl holds one.
class WorkerPool {
 public:
  WorkerPool(int n, size_t limit) : limit_(limit) {
    for (int i = 0; i < std::max(1, n); ++i) {
      threads_.emplace_back([this, i](std::stop_token st) {
        std::string name = absl::StrCat("http-worker-", i);
        pthread_setname_np(pthread_self(), name.c_str());
        Run(st);
      });
    }
  }
  ~WorkerPool() { Stop(); }

  // False when the queue is full or the pool stopped; the task is then dropped.
  bool Submit(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      if (stopped_ || queue_.size() >= limit_) return false;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for the running tasks; queued ones are dropped.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::deque<std::function<void()>> dropped;
    std::lock_guard lk(mu_);
    dropped.swap(queue_);
  }

 private:
  void Run(std::stop_token st) {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        if (!cv_.wait(lk, st, [&] { return !queue_.empty(); })) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

namespace {

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

std::string ListenAddress(const std::string& ip, int port) { return absl::StrCat(ip, ":", port); }

struct Server::Impl {
  Impl(Router r, ServerOptions o) : router(std::move(r)), opts(std::move(o)) {}

  Router router;
  ServerOptions opts;
  // Open connections; the last one to close starts the idle release (on the I/O thread).
  // Declared before the I/O context: connections still queued in it end when it is destroyed.
  std::atomic<int> sessions{0};
  std::atomic<bool> closing{false};
  // Where connections, their buffers and their pending operations live: one pool, given back
  // whole once no connection is left. A crowd of clients frees thousands of small blocks at
  // once, which the allocator would otherwise keep in its caches for good.
  MappedResource conn_pages;
  std::pmr::synchronized_pool_resource conn_pool{std::pmr::pool_options{0, kLargestPooledBlock}, &conn_pages};
  std::pmr::memory_resource* const conn_mem = kPoolConnections ? &conn_pool : std::pmr::new_delete_resource();
  asio::io_context ioc{1};
  tcp::acceptor host_acceptor{ioc};
  tcp::acceptor loopback_acceptor{ioc};
  std::optional<WorkerPool> pool;
  std::jthread io_thread;
  bool started = false;
  bool stopped = false;
  asio::steady_timer idle_timer{ioc};

  void Accept(tcp::acceptor& acc, Listener kind);
  void SessionOpened() { sessions.fetch_add(1, std::memory_order_relaxed); }
  // Called from whichever thread drops a connection's last reference, once its memory is back.
  void SessionClosed() {
    if (sessions.fetch_sub(1, std::memory_order_acq_rel) != 1 || closing.load()) return;
    asio::post(ioc, [this] { ArmIdleRelease(); });
  }
  void ArmIdleRelease() {
    if (sessions.load() != 0) return;
    idle_timer.expires_after(kIdleRelease);
    idle_timer.async_wait([this](beast::error_code ec) {
      if (ec || sessions.load() != 0) return;
      // No connection holds a block now: a new one is only accepted on this thread.
      if (kPoolConnections) conn_pool.release();
      common::ReleaseFreeMemory();
    });
  }
};

namespace {

using PoolAllocator = std::pmr::polymorphic_allocator<std::byte>;

// A completion handler whose operation is allocated from the connection pool.
template <class F>
class Pooled {
 public:
  using allocator_type = PoolAllocator;
  Pooled(PoolAllocator a, F f) : alloc_(a), f_(std::move(f)) {}
  allocator_type get_allocator() const noexcept { return alloc_; }
  template <class... A>
  void operator()(A&&... a) {
    f_(std::forward<A>(a)...);
  }

 private:
  PoolAllocator alloc_;
  F f_;
};

// Allocates a connection from the pool and keeps the count of open ones: a connection counts
// from its allocation until its memory is back.
template <class T>
struct SessionAllocator {
  using value_type = T;
  explicit SessionAllocator(Server::Impl* s) : srv(s) {}
  template <class U>
  SessionAllocator(const SessionAllocator<U>& o) : srv(o.srv) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    T* p = static_cast<T*>(srv->conn_mem->allocate(n * sizeof(T), alignof(T)));
    srv->SessionOpened();
    return p;
  }
  void deallocate(T* p, size_t n) {
    srv->conn_mem->deallocate(p, n * sizeof(T), alignof(T));
    srv->SessionClosed();
  }
  bool operator==(const SessionAllocator& o) const { return srv == o.srv; }

  Server::Impl* srv;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Listener kind, Server::Impl& srv)
      : stream_(std::move(socket)), kind_(kind), srv_(srv), buffer_(srv.conn_mem) {}

  void Start() { ReadNext(/*first=*/true); }

 private:
  template <class F>
  Pooled<F> Bind(F f) {
    return Pooled<F>(PoolAllocator(srv_.conn_mem), std::move(f));
  }

  void ReadNext(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_.opts.header_limit, UINT32_MAX)));
    parser_->body_limit(srv_.opts.body_limit);
    if (first || buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    // Idle between requests: wait for the first bytes of the next one in a small buffer (the
    // last request's, sized for its body, is given back first: a crowd of idle keep-alive
    // connections would otherwise hold it for as long as they stay).
    buffer_.shrink_to_fit();
    stream_.expires_after(srv_.opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                            Bind([self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            }));
  }

  void ReadHeader() {
    stream_.expires_after(srv_.opts.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             Bind([self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); }));
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    const auto& msg = parser_->get();
    auto expect = msg.find(bhttp::field::expect);
    if (expect != msg.end() && sys::EqualsIgnoreCase(std::string_view(expect->value().data(), expect->value().size()), "100-continue") && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(srv_.opts.idle_timeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        Bind([self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        }));
      return;
    }
    ReadBody();
  }

  // The body in pieces, each read bounded by the idle time (a slow but moving client is
  // fine, a silent one is dropped).
  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    stream_.expires_after(srv_.opts.idle_timeout);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           Bind([self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->OnReadError(ec);
                             self->ReadBody();
                           }));
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return Refuse(TextAnswer(431, "431 request header fields too large"));
    }
    if (ec == bhttp::error::body_limit) {
      return Refuse(TextAnswer(413, absl::StrCat("413 request body too large (limit ", srv_.opts.body_limit,
                                                 " bytes)")));
    }
    if (IsParseError(ec)) return Refuse(TextAnswer(400, "400 bad request"));
    Close();  // end of stream, time-out, reset
  }

  void OnRequest() {
    auto& msg = parser_->get();
    Request req = RequestFromMessage(msg, kind_);
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();

    Decision d = srv_.router.Resolve(req);
    if (d.kind == Decision::kServe && d.route->exec == Exec::kBlocking) {
      const Route* route = d.route;
      auto self = shared_from_this();
      bool queued = srv_.pool->Submit([self, route, req = std::move(req)] {
        Response resp = Guarded(route->handler, req);
        asio::post(self->stream_.get_executor(),
                   self->Bind([self, resp = std::move(resp)]() mutable { self->Write(std::move(resp)); }));
      });
      if (!queued) Write(TextAnswer(503, "503 server busy, try again"));
      return;
    }
    switch (d.kind) {
      case Decision::kServe:
        return Write(Guarded(d.route->handler, req));
      case Decision::kForbidden:
        return Write(ForbiddenAnswer());
      case Decision::kRedirect:
        return Write(RedirectAnswer(d.status, d.location));
      case Decision::kNotFound:
        break;
    }
    Write(NotFoundAnswer());
  }

  void Write(Response r) { Send(std::move(r), keep_alive_, /*linger=*/false); }

  // Answers a request that was not read whole, then drains and closes the connection.
  void Refuse(Response r) { Send(std::move(r), false, /*linger=*/true); }

  void Send(Response r, bool keep_alive, bool linger) {
    res_.emplace();
    res_->version(version_);
    res_->result(static_cast<unsigned>(r.status));
    if (!r.content_type.empty()) res_->set(bhttp::field::content_type, r.content_type);
    for (auto& [k, v] : r.headers) res_->set(k, v);
    res_->body() = std::move(r.body);
    res_->keep_alive(keep_alive);
    res_->prepare_payload();
    stream_.expires_after(srv_.opts.idle_timeout);
    bhttp::async_write(stream_, *res_,
                       Bind([self = shared_from_this(), keep_alive, linger](beast::error_code ec, size_t) {
                         self->res_.reset();
                         if (ec) return self->Close();
                         if (linger) return self->Linger();
                         if (!keep_alive) return self->Close();
                         self->ReadNext(/*first=*/false);
                       }));
  }

  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
    drain_ = std::make_unique<char[]>(kDrainBytes);
    Drain();
  }

  void Drain() {
    if (std::chrono::steady_clock::now() >= linger_until_) return Close();
    stream_.expires_at(linger_until_);
    stream_.async_read_some(asio::buffer(drain_.get(), kDrainBytes),
                            Bind([self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            }));
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const Listener kind_;
  Server::Impl& srv_;
  beast::basic_flat_buffer<std::pmr::polymorphic_allocator<char>> buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;  // while it is written
  unsigned version_ = 11;
  bool keep_alive_ = false;
  std::chrono::steady_clock::time_point linger_until_;
  std::unique_ptr<char[]> drain_;  // only while draining
};

absl::Status Listen(tcp::acceptor& acc, const std::string& ip, int port) {
  const std::string where = absl::StrCat("listen tcp ", ListenAddress(ip, port), ": ");
  beast::error_code ec;
  asio::ip::address addr = asio::ip::make_address(ip, ec);
  if (ec) return absl::InvalidArgumentError(absl::StrCat(where, "not an IP address"));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return absl::UnavailableError(absl::StrCat(where, "bind: ", ec.message()));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return absl::UnavailableError(absl::StrCat(where, "listen: ", ec.message()));
  }
  return absl::OkStatus();
}

}  // namespace

void Server::Impl::Accept(tcp::acceptor& acc, Listener kind) {
  acc.async_accept([this, &acc, kind](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acc.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
      timer->async_wait([this, &acc, kind, timer](beast::error_code ec) {
        if (!ec) Accept(acc, kind);
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::allocate_shared<Session>(SessionAllocator<Session>(this), std::move(socket), kind, *this)->Start();
    Accept(acc, kind);
  });
}

Server::Server(Router router, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(opts))) {}

Server::~Server() { Stop(); }

absl::Status Server::Start() {
  Impl& s = *impl_;
  if (s.started) return absl::FailedPreconditionError("server already started");
  s.started = true;
  if (absl::Status st = Listen(s.host_acceptor, s.opts.host_ip, s.opts.port); !st.ok()) return st;
  if (absl::Status st = Listen(s.loopback_acceptor, s.opts.loopback_ip, s.opts.port); !st.ok()) {
    beast::error_code ignored;
    s.host_acceptor.close(ignored);
    return st;
  }
  s.pool.emplace(s.opts.workers, s.opts.queue_limit);
  s.Accept(s.host_acceptor, Listener::kHost);
  s.Accept(s.loopback_acceptor, Listener::kLoopback);
  s.io_thread = std::jthread([&s] {
    pthread_setname_np(pthread_self(), "http-io");
    s.ioc.run();
  });
  return absl::OkStatus();
}

void Server::Stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  s.closing = true;
  s.ioc.stop();
  if (s.io_thread.joinable()) s.io_thread.join();
  if (s.pool) s.pool->Stop();
  beast::error_code ignored;
  s.host_acceptor.close(ignored);
  s.loopback_acceptor.close(ignored);
}

int Server::host_port() const {
  beast::error_code ec;
  auto ep = impl_->host_acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

int Server::loopback_port() const {
  beast::error_code ec;
  auto ep = impl_->loopback_acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace vexolt::http
