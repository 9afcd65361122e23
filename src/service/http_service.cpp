#include "service/http_service.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "service/router.h"
#include "service/server_module.h"
#include "service/worker_pool.h"

namespace duna {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The whole header (a query string may carry a batch), and a chunked body's trailer,
// which must fit in the read buffer.
constexpr uint32_t kHeaderLimit = 1024 * 1024;
constexpr size_t kReadBufferLimit = kHeaderLimit + 64 * 1024;
// The parser stores a field's name and value in at most 64 KiB each and throws past that.
constexpr size_t kFieldLimit = 60 * 1024;
// Requests with larger bodies have their parameters read on a worker, not on an I/O thread.
constexpr size_t kInlineBodyLimit = 64 * 1024;
constexpr std::string_view kRetryAfterSeconds = "5";

void raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The Date header, formatted once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != last || text.empty()) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = t;
  }
  return text;
}

bool isFieldWeSet(std::string_view name) {
  return beast::iequals(name, "Connection") || beast::iequals(name, "Date") || beast::iequals(name, "Content-Length");
}

// Status line and header fields of a reply: its own fields in order, then Connection,
// Date and Content-Length.
std::string replyHead(const HttpResponse& r, unsigned version) {
  std::string head;
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(r.status);
  head += ' ';
  head += http::obsolete_reason(static_cast<http::status>(r.status));
  head += "\r\n";
  for (const auto& [n, v] : r.headers) {
    if (isFieldWeSet(n)) continue;
    head += n;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "Connection: close\r\nDate: ";
  head += httpDate();
  head += "\r\nContent-Length: ";
  head += std::to_string(r.body.size());
  head += "\r\n\r\n";
  return head;
}

// The bytes of request bodies being read or held, against one limit for all of them.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  bool take(uint64_t n) {
    uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// A request parser that refuses a header or trailer field it could not store, as a
// header too large, instead of throwing on the I/O thread.
class RequestParser : public http::request_parser<http::string_body> {
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }
};

}  // namespace

class Session;

struct Listening {
  Listening(Router r, HttpService::TextCallback req, HttpService::TextCallback res, const HttpServiceSettings& s)
      : router(std::move(r)),
        onRequest(std::move(req)),
        onResponse(std::move(res)),
        maxBodyBytes(s.maxBodyBytes),
        // One body alone always fits, or a body the limit admits could never be read.
        bodies(std::max(s.maxBodiesBytes, s.maxBodyBytes)),
        writeTimeout(s.writeTimeout) {}
  Router router;
  HttpService::TextCallback onRequest, onResponse;
  uint64_t maxBodyBytes;
  mutable BodyBudget bodies;
  std::chrono::milliseconds writeTimeout;
};

struct HttpService::Impl {
  std::mutex m;  // guards the settings below
  ModuleFactory factory;
  HttpServiceSettings settings;
  TextCallback onRequest, onResponse;
  int32_t port = 8080;
  bool active = false;

  // One I/O context per thread; the first also runs the listener. Declared before
  // what uses them, so they go last: their pending handlers hold sessions.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> ioThreads;
  size_t nextContext = 0;

  // Touched on the first I/O thread only, so requests take no lock for them.
  std::shared_ptr<const Listening> listening;
  std::vector<std::weak_ptr<Session>> sessions;
  size_t sessionsAfterCompaction = 0;
  std::unique_ptr<tcp::acceptor> acceptor;

  WorkerPool workers;  // goes first: its running tasks hold sessions

  asio::io_context& mainContext() { return *contexts.front(); }
  void accept();
  template <typename F>
  void onIoThread(F&& f) {  // runs f on the listener's I/O thread and waits for it
    std::packaged_task<void()> task(std::forward<F>(f));
    auto done = task.get_future();
    asio::post(mainContext(), [&task] { task(); });
    done.get();
  }
};

// One connection: its request is read and its reply written on the connection's own
// I/O thread. A request that may block is routed on a worker, which hands the reply back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, WorkerPool& workers, std::shared_ptr<const Listening> listening)
      : socket_(std::move(socket)),
        workers_(workers),
        listening_(std::move(listening)),
        buffer_(kReadBufferLimit) {}
  ~Session() { releaseBody(); }

  void start() {
    beast::error_code ec;
    socket_.non_blocking(true, ec);  // replies are written as far as the socket takes them at once
    parser_.body_limit(listening_->maxBodyBytes);
    parser_.header_limit(kHeaderLimit);
    http::async_read_header(socket_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // From the listener's stop, on another I/O thread: ends the connection while its own
  // thread or a worker may be busy with it. Only shuts the socket down (a plain system
  // call on the descriptor); the connection's own thread then fails and closes it.
  void abort() {
    std::lock_guard lock(closeMutex_);
    if (!closed_) ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

 private:
  static constexpr auto kOverBudget = asio::error::no_buffer_space;

  // The body is counted against the bytes all bodies may hold at once before it is read:
  // by its declared length, or chunk by chunk. A client that waits for "100 Continue"
  // before sending its body gets it at once.
  void onHeader(beast::error_code ec) {
    if (ec) return onRead(ec);
    if (!parser_.is_done()) {
      if (auto length = parser_.content_length()) {
        if (!takeBody(*length)) return onRead(kOverBudget);
      } else if (parser_.chunked()) {
        onChunk_ = [this](std::uint64_t size, beast::string_view, beast::error_code& e) {
          if (!takeBody(size)) e = kOverBudget;
        };
        parser_.on_chunk_header(onChunk_);
      }
    }
    auto self = shared_from_this();
    auto readBody = [self] {
      http::async_read(self->socket_, self->buffer_, self->parser_,
                       [self](beast::error_code e, size_t) { self->onRead(e); });
    };
    auto expect = parser_.get()[http::field::expect];
    if (beast::iequals(expect, "100-continue") && !parser_.is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue), [self, readBody](beast::error_code e, size_t) {
        if (e) return self->finish();
        readBody();
      });
      return;
    }
    if (parser_.is_done()) return onRead(ec);
    readBody();
  }

  void onRead(beast::error_code ec) {
    if (ec == kOverBudget) {
      releaseBody();
      return replyPlain(http::status::service_unavailable, "Server busy: too many request bodies at once",
                        {"Retry-After", std::string(kRetryAfterSeconds)});
    }
    if (ec == http::error::body_limit) return replyPlain(http::status::payload_too_large, "Request body too large");
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return replyPlain(http::status::request_header_fields_too_large, "Request headers too large");
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof || ec == http::error::partial_message) {
      return finish();
    }
    if (ec) return replyPlain(http::status::bad_request, "Bad request: " + ec.message());

    auto& msg = parser_.get();
    auto req = std::make_shared<HttpRequest>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    version_ = msg.version() == 10 ? 10 : 11;
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(msg.body());
    beast::error_code addrEc;
    auto ep = socket_.remote_endpoint(addrEc);
    if (!addrEc) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      req->remoteAddress = addr.to_string();
    }

    const Listening& l = *listening_;
    std::function<void()> task;
    if (req->body.size() <= kInlineBodyLimit) {
      // What cannot block is answered right here; the rest goes to a worker.
      auto started = std::make_shared<Router::Started>(l.router.start(*req, l.onRequest));
      if (!started->rest) return complete(std::move(started->outcome), req, true);
      task = [self = shared_from_this(), req, started]() mutable {
        started->rest(started->outcome);
        self->complete(std::move(started->outcome), req, false);
      };
    } else {
      task = [self = shared_from_this(), req]() mutable {
        const Listening& l = *self->listening_;
        self->complete(l.router.handle(*req, l.onRequest), req, false);
      };
    }
    try {
      workers_.run(std::move(task));
    } catch (const std::exception& e) {
      replyPlain(http::status::internal_server_error, e.what());
    }
  }

  // On the thread that finished routing: the request's body is no longer held; the
  // reply goes to the connection's own thread.
  void complete(RouteOutcome out, std::shared_ptr<HttpRequest>& req, bool onIoThread) {
    if (out.afterReply)  // it still reads the request
      out.afterReply = [req, after = std::move(out.afterReply)] { after(); };
    req.reset();
    releaseBody();
    const Listening& l = *listening_;
    if (out.notify && l.onResponse) l.onResponse(out.responseNote);
    auto head = replyHead(out.response, version_);
    if (onIoThread)
      return write(std::move(head), std::move(out.response.body), std::move(out.afterReply));
    asio::post(socket_.get_executor(), [self = shared_from_this(), head = std::move(head),
                                        body = std::move(out.response.body), after = std::move(out.afterReply)]() mutable {
      self->write(std::move(head), std::move(body), std::move(after));
    });
  }

  void replyPlain(http::status status, std::string text, std::pair<std::string, std::string> extra = {}) {
    HttpResponse r;
    r.status = static_cast<int>(status);
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    if (!extra.first.empty()) r.headers.push_back(std::move(extra));
    r.body = std::move(text);
    write(replyHead(r, 11), std::move(r.body), {});
  }

  // On the connection's thread: writes the reply, then closes. A client that takes
  // nothing of it for writeTimeout loses its connection, and the reply's memory with it.
  void write(std::string head, std::string body, std::function<void()> afterReply) {
    head_ = std::move(head);
    body_ = std::move(body);
    afterReply_ = std::move(afterReply);
    written_ = 0;
    writeMore();
  }

  void writeMore() {
    const size_t total = head_.size() + body_.size();
    bool progressed = false;
    while (written_ < total) {
      std::array<asio::const_buffer, 2> bufs;
      if (written_ < head_.size()) {
        bufs = {asio::buffer(head_.data() + written_, head_.size() - written_), asio::buffer(body_)};
      } else {
        size_t off = written_ - head_.size();
        bufs = {asio::buffer(body_.data() + off, body_.size() - off), asio::const_buffer()};
      }
      beast::error_code ec;
      size_t n = socket_.write_some(bufs, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) return finish();
      written_ += n;
      progressed = true;
    }
    if (written_ == total) return finish();
    if (progressed || !timer_) {
      if (!timer_) timer_.emplace(socket_.get_executor());
      timer_->expires_after(listening_->writeTimeout);
      timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->finish();  // no progress for the whole limit
      });
    }
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->writeMore();
    });
  }

  void finish() {
    {
      std::lock_guard lock(closeMutex_);
      if (closed_) return;
      closed_ = true;
      beast::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      socket_.close(ec);
    }
    if (timer_) timer_->cancel();
    head_.clear();
    body_.clear();
    body_.shrink_to_fit();
    if (afterReply_) {
      // Work the client asked to run after its acknowledgement: on a worker, as it may block.
      try {
        workers_.run(std::move(afterReply_));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "srvdunapedido: work after reply dropped: %s\n", e.what());
      }
      afterReply_ = nullptr;
    }
  }

  bool takeBody(uint64_t n) {
    if (n == 0) return true;
    if (!listening_->bodies.take(n)) return false;
    bodyHeld_ += n;
    return true;
  }
  void releaseBody() {
    if (bodyHeld_) listening_->bodies.give(bodyHeld_);
    bodyHeld_ = 0;
  }

  tcp::socket socket_;
  WorkerPool& workers_;
  std::shared_ptr<const Listening> listening_;
  beast::flat_buffer buffer_;
  RequestParser parser_;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> onChunk_;
  uint64_t bodyHeld_ = 0;  // touched by one thread at a time: the reader, then the router
  unsigned version_ = 11;
  std::string head_, body_;
  size_t written_ = 0;
  std::function<void()> afterReply_;
  std::optional<asio::steady_timer> timer_;
  std::mutex closeMutex_;
  bool closed_ = false;
};

void HttpService::Impl::accept() {
  if (!acceptor || !acceptor->is_open()) return;
  // Connections go round the I/O threads.
  auto& ctx = *contexts[nextContext++ % contexts.size()];
  acceptor->async_accept(ctx, [this, &ctx](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or a passing failure: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(mainContext(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), workers, listening);
    asio::post(ctx, [session] { session->start(); });
    sessions.push_back(session);
    if (sessions.size() > 2 * sessionsAfterCompaction + 64) {  // forget connections that ended
      std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
      sessionsAfterCompaction = sessions.size();
    }
    accept();
  });
}

HttpService::HttpService(int ioThreads) : impl_(std::make_unique<Impl>()) {
  raiseOpenFileLimit();
  if (ioThreads <= 0) ioThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < ioThreads; ++i) {
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.emplace_back(impl_->contexts.back()->get_executor());
  }
  for (auto& ctx : impl_->contexts) {
    impl_->ioThreads.emplace_back([c = ctx.get()] {
      pthread_setname_np(pthread_self(), "duna-io");
      // A failure that escapes a connection's handler ends that connection (its
      // handler, which held it, is gone); the thread goes on with the others.
      while (true) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "srvdunapedido: connection ended by a failure: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "srvdunapedido: connection ended by a failure\n");
        }
      }
    });
  }
}

HttpService::~HttpService() {
  try {
    setActive(false);
  } catch (...) {
  }
  for (auto& g : impl_->guards) g.reset();
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : impl_->ioThreads) t.join();
}

void HttpService::setServerModuleClass(ModuleFactory factory) {
  std::lock_guard lock(impl_->m);
  impl_->factory = std::move(factory);
}

void HttpService::setSettings(HttpServiceSettings settings) {
  std::lock_guard lock(impl_->m);
  impl_->settings = std::move(settings);
}

void HttpService::setPort(int32_t port) {
  std::lock_guard lock(impl_->m);
  impl_->port = port;
}

int32_t HttpService::port() const {
  std::lock_guard lock(impl_->m);
  return impl_->port;
}

bool HttpService::active() const {
  std::lock_guard lock(impl_->m);
  return impl_->active;
}

void HttpService::setOnLastRequest(TextCallback cb) {
  std::lock_guard lock(impl_->m);
  impl_->onRequest = std::move(cb);
}

void HttpService::setOnLastResponse(TextCallback cb) {
  std::lock_guard lock(impl_->m);
  impl_->onResponse = std::move(cb);
}

void HttpService::setActive(bool on) {
  Impl& d = *impl_;
  if (on == active()) return;
  if (on) {
    int32_t port;
    std::shared_ptr<const Listening> listening;
    {
      std::lock_guard lock(d.m);
      port = d.port;
      listening = std::make_shared<const Listening>(Router(d.factory, d.settings), d.onRequest, d.onResponse, d.settings);
    }
    if (port < 1 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
    std::string failure;
    d.onIoThread([&] {
      beast::error_code ec;
      auto acc = std::make_unique<tcp::acceptor>(d.mainContext());
      auto open = [&](tcp protocol) {
        ec.clear();
        acc->open(protocol, ec);
        if (ec) return;
        if (protocol == tcp::v6()) acc->set_option(asio::ip::v6_only(false), ec);
        acc->set_option(asio::socket_base::reuse_address(true), ec);
        acc->bind(tcp::endpoint(protocol, static_cast<unsigned short>(port)), ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      };
      open(tcp::v6());
      if (ec == asio::error::address_family_not_supported) {
        acc = std::make_unique<tcp::acceptor>(d.mainContext());
        open(tcp::v4());
      }
      if (ec) {
        failure = "Could not bind socket. Port " + std::to_string(port) + ": " + ec.message();
        return;
      }
      d.acceptor = std::move(acc);
      d.listening = listening;
      d.accept();
    });
    if (!failure.empty()) throw std::runtime_error(failure);
    std::lock_guard lock(d.m);
    d.active = true;
    return;
  }
  d.onIoThread([&] {
    if (d.acceptor) {
      beast::error_code ec;
      d.acceptor->close(ec);
      d.acceptor.reset();
    }
    for (auto& w : d.sessions)
      if (auto s = w.lock()) s->abort();
    d.sessions.clear();
    d.sessionsAfterCompaction = 0;
    d.listening.reset();
  });
  std::lock_guard lock(d.m);
  d.active = false;
}

}  // namespace duna
