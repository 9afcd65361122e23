#include "service/http_service.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "service/router.h"
#include "service/server_module.h"
#include "service/worker_pool.h"

namespace duna {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr uint32_t kHeaderLimit = 1024 * 1024;

void raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

class Session;

struct Listening {
  Router router;
  HttpService::TextCallback onRequest, onResponse;
  uint64_t maxBodyBytes;
};

struct HttpService::Impl {
  // Declared in the order that lets them go safely: workers first (they hold sessions),
  // then the I/O objects (whose pending handlers hold sessions), then what sessions use.
  std::mutex m;  // guards the settings below
  ModuleFactory factory;
  HttpServiceSettings settings;
  TextCallback onRequest, onResponse;
  int32_t port = 8080;
  bool active = false;

  // What the sessions of one opening of the listener share; fixed while it is open.
  // Both are touched on the I/O thread only, so requests take no lock for them.
  std::shared_ptr<const Listening> listening;
  std::vector<std::weak_ptr<Session>> sessions;
  size_t sessionsAfterCompaction = 0;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread ioThread;
  std::unique_ptr<tcp::acceptor> acceptor;  // used on the I/O thread only

  WorkerPool workers;

  void accept();
  template <typename F>
  void onIoThread(F&& f) {  // runs f on the I/O thread and waits for it
    std::packaged_task<void()> task(std::forward<F>(f));
    auto done = task.get_future();
    asio::post(ioc, [&task] { task(); });
    done.get();
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, WorkerPool& workers, std::shared_ptr<const Listening> listening)
      : socket_(std::move(socket)), workers_(workers), listening_(std::move(listening)) {}

  void start() {
    parser_.body_limit(listening_->maxBodyBytes);
    parser_.header_limit(kHeaderLimit);
    http::async_read_header(socket_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // From the listener's stop, on the I/O thread: ends the connection while a worker may
  // still be writing to it. Only shuts the socket down (a plain system call on the
  // descriptor); the thread that owns the socket then fails and closes it in finish().
  void abort() {
    std::lock_guard lock(closeMutex_);
    if (!closed_) ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

 private:
  // A client that waits for "100 Continue" before sending its body gets it at once.
  void onHeader(beast::error_code ec) {
    if (ec) return onRead(ec);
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
    if (ec == http::error::body_limit) return replyPlain(http::status::payload_too_large, "Request body too large");
    if (ec == http::error::header_limit) return replyPlain(http::status::request_header_fields_too_large, "Request headers too large");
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
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(msg.body());
    beast::error_code addrEc;
    auto ep = socket_.remote_endpoint(addrEc);
    if (!addrEc) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      req->remoteAddress = addr.to_string();
    }
    try {
      workers_.run([self = shared_from_this(), req] { self->process(*req); });
    } catch (const std::exception& e) {
      replyPlain(http::status::internal_server_error, e.what());
    }
  }

  // On a worker thread: route, then hand the reply to the I/O thread.
  void process(const HttpRequest& req) {
    const Listening& l = *listening_;
    RouteOutcome out = l.router.handle(req, l.onRequest);
    send(out.response, req.version == "HTTP/1.0" ? 10 : 11);
    if (out.afterReply) out.afterReply();
    if (out.notify && l.onResponse) l.onResponse(out.responseNote);
  }

  void replyPlain(http::status status, std::string text) {
    HttpResponse r;
    r.status = static_cast<int>(status);
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    send(r, 11, true);
  }

  // Writes the reply and closes. Called on a worker thread while no other operation
  // is pending on the socket, so the write is done right there; a reply that does not
  // fit the socket's buffer just blocks this request's own worker.
  void send(const HttpResponse& r, unsigned version, bool onIoThread = false) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    for (const auto& [n, v] : r.headers) res->insert(n, v);
    res->set(http::field::connection, "close");
    res->set(http::field::date, httpDate());
    res->body() = r.body;
    res->prepare_payload();
    res->keep_alive(false);
    if (onIoThread) {
      http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->finish(); });
      return;
    }
    beast::error_code ec;
    http::write(socket_, *res, ec);
    finish();
  }

  void finish() {
    std::lock_guard lock(closeMutex_);
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  static std::string httpDate() {
    char buf[64];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  tcp::socket socket_;
  WorkerPool& workers_;
  std::shared_ptr<const Listening> listening_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  std::mutex closeMutex_;
  bool closed_ = false;
};

void HttpService::Impl::accept() {
  if (!acceptor || !acceptor->is_open()) return;
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or a passing failure: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), workers, listening);
    session->start();
    sessions.push_back(session);
    if (sessions.size() > 2 * sessionsAfterCompaction + 64) {  // forget connections that ended
      std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
      sessionsAfterCompaction = sessions.size();
    }
    accept();
  });
}

HttpService::HttpService() : impl_(std::make_unique<Impl>()) {
  raiseOpenFileLimit();
  impl_->ioThread = std::thread([this] { impl_->ioc.run(); });
}

HttpService::~HttpService() {
  try {
    setActive(false);
  } catch (...) {
  }
  impl_->guard.reset();
  impl_->ioc.stop();
  impl_->ioThread.join();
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
      listening = std::make_shared<const Listening>(
          Listening{Router(d.factory, d.settings), d.onRequest, d.onResponse, d.settings.maxBodyBytes});
    }
    if (port < 1 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
    std::string failure;
    d.onIoThread([&] {
      beast::error_code ec;
      auto acc = std::make_unique<tcp::acceptor>(d.ioc);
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
        acc = std::make_unique<tcp::acceptor>(d.ioc);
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
