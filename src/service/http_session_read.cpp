#include <sys/socket.h>

#include <cstdio>

#include "base/error_log.h"
#include "service/http_session.h"
#include "service/reply_report.h"

namespace duna::http_session {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequestTimeout = "Request timeout";
constexpr std::string_view kInternalError = "Internal server error";
constexpr std::string_view kHttpsPort = "Bad request: this port speaks HTTPS only (https://)";

std::string clientAddress(const tcp::endpoint& peer) {
  auto addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

}  // namespace

Session::Session(tcp::socket socket, const tcp::endpoint& peer, WorkerPool& workers,
                 std::shared_ptr<const Listening> listening, std::shared_ptr<asio::ssl::context> tls)
    : socket_(std::move(socket)),
      tlsContext_(std::move(tls)),
      address_(clientAddress(peer)),
      workers_(workers),
      listening_(std::move(listening)),
      buffer_(kReadBufferLimit),
      readTimer_(socket_.get_executor()) {}

void Session::start() {
  beast::error_code ec;
  socket_.non_blocking(true, ec);  // replies are written as far as the socket takes them at once
  parser_.body_limit(listening_->settings.maxBodyBytes);
  parser_.header_limit(kHeaderLimit);
  armReadTimer(Clock::now() + listening_->settings.readTimeout);
  if (tlsContext_) return startTls();
  readHeader();
}

void Session::readHeader() {
  onStream([this](auto& stream) {
    http::async_read_header(stream, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  });
}

void Session::startTls() {
  // The client's hello is usually there already: no wait for it then.
  beast::error_code ec;
  if (socket_.available(ec) > 0 && !ec) return handshake();
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code e) {
    if (e) {
      if (self->timedOut_) countTlsFailure(TlsFailure::timeout);
      self->endReading();
      return self->finish();
    }
    self->handshake();
  });
}

void Session::handshake() {
  // The handshake's flights, the ticket, the reply and the close_notify are writes of
  // their own: none may wait for the acknowledgement of the one before.
  beast::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *tlsContext_);
  tls_->async_handshake(asio::ssl::stream_base::server,
                        [self = shared_from_this()](beast::error_code e) { self->onHandshake(e); });
}

// The handshake has the head's limit: what is left of it goes on to the head.
void Session::onHandshake(beast::error_code ec) {
  if (!ec) {
    countTlsHandshake(SSL_session_reused(tls_->native_handle()) == 1);
    return readHeader();
  }
  const TlsFailure kind = timedOut_ ? TlsFailure::timeout : tlsFailureKind(ec);
  countTlsFailure(kind);
  endReading();
  if (kind == TlsFailure::plainHttp) {
    // A plain HTTP client gets a plain answer it can show.
    tls_.reset();
    return replyPlain(http::status::bad_request, kHttpsPort);
  }
  finish();
}

void Session::abort() {
  std::lock_guard lock(closeMutex_);
  if (!closed_) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void Session::abortIfReading() {
  if (!answering_.load() || streaming_.load()) abort();
}

void Session::armReadTimer(Clock::time_point at) {
  readTimer_.expires_at(at);
  readTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->onReadTimer();
  });
}

// The head has one limit from the start; the body's limit runs from its last progress.
void Session::onReadTimer() {
  if (phase_ == Phase::done) return;
  if (phase_ == Phase::body) {
    auto due = lastProgress_ + listening_->settings.readTimeout;
    if (Clock::now() < due) return armReadTimer(due);
  }
  timedOut_ = true;
  beast::error_code ignored;
  socket_.cancel(ignored);  // the pending read ends with operation_aborted
}

void Session::endReading() {
  if (phase_ == Phase::done) return;
  phase_ = Phase::done;
  readTimer_.cancel();
}

// Admission: a request refused by authentication or by the body limits is answered
// from its head alone, holds no budget and never gets "100 Continue"; a client that
// waits for it before sending its body gets it once the body is admitted.
void Session::onHeader(beast::error_code ec) {
  if (ec) return onRead(ec);
  version_ = parser_.get().version() == 10 ? 10 : 11;
  if (auto refusal = refuseUnauthorized()) {
    endReading();
    const auto& msg = parser_.get();
    reportCredentialsRefused(refusal->status, std::string_view(msg.method_string().data(), msg.method_string().size()),
                             std::string_view(msg.target().data(), msg.target().size()), address_);
    std::string head = replyHead(*refusal, version_);  // before the body moves out
    return write(std::move(head), std::move(refusal->body));
  }
  if (auto refused = admitBody()) return onRead(refused);
  if (parser_.is_done()) return onRead(ec);
  phase_ = Phase::body;
  lastProgress_ = Clock::now();
  timedOut_ = false;  // the head made it, even when its limit passed meanwhile
  armReadTimer(lastProgress_ + listening_->settings.readTimeout);
  auto expect = parser_.get()[http::field::expect];
  if (beast::iequals(expect, "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    onStream([this](auto& stream) {
      asio::async_write(stream, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code e, size_t) {
        if (e) return self->onRead(e);
        self->readBody();
      });
    });
    return;
  }
  readBody();
}

void Session::readBody() {
  onStream([this](auto& stream) {
    http::async_read_some(stream, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->onRead(ec);
      self->lastProgress_ = Clock::now();
      if (self->parser_.is_done()) return self->onRead(ec);
      self->readBody();
    });
  });
}

void Session::onRead(beast::error_code ec) {
  endReading();
  if (ec && timedOut_) {
    releaseBody();
    // A connection that never sent a byte has nobody waiting for an answer.
    if (buffer_.size() == 0 && !parser_.got_some()) return finish();
    return replyPlain(http::status::request_timeout, kRequestTimeout);
  }
  if (ec == kOverBudget) {
    releaseBody();
    return replyPlain(http::status::service_unavailable, kServerBusyBodies, {"Retry-After", std::string(kRetryAfterSeconds)});
  }
  if (ec == http::error::body_limit) return replyPlain(http::status::payload_too_large, "Request body too large");
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return replyPlain(http::status::request_header_fields_too_large, "Request headers too large");
  if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::eof || ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated) {
    return finish();
  }
  // A TLS client on the HTTP port: its handshake record is no request to answer.
  if (ec && !tlsContext_ && buffer_.size() > 0 && *static_cast<const unsigned char*>(buffer_.data().data()) == 0x16)
    return finish();
  if (ec) return replyPlain(http::status::bad_request, "Bad request: " + ec.message());

  answering_ = true;
  auto& msg = parser_.get();
  auto req = std::make_shared<HttpRequest>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  req->version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req->body = std::move(msg.body());
  req->remoteAddress = address_;
  if (tlsContext_) req->scheme = "https";
  req->receivedAt = std::chrono::steady_clock::now();
  dispatch(std::move(req));
}

void Session::dispatch(std::shared_ptr<HttpRequest> req) {
  const Listening& l = *listening_;
  std::function<void()> task;
  if (req->body.size() <= kInlineBodyLimit) {
    // What cannot block is answered right here; the rest goes to a worker.
    std::shared_ptr<Router::Started> started;
    try {
      started = std::make_shared<Router::Started>(l.router.start(*req, l.onRequest));
    } catch (const std::exception& e) {
      return failed(e.what(), req, true);
    } catch (...) {
      return failed(nullptr, req, true);
    }
    if (!started->rest) {
      RouteOutcome& out = started->outcome;
      if (out.afterReply) {
        // Work to run beside its acknowledgement: it needs a worker before the
        // acknowledgement promises it.
        auto after = [req, run = std::move(out.afterReply)] {
          try {
            run();
          } catch (const std::exception& e) {  // its reply is discarded, not its failure
            logFailure(*req, e.what());
          } catch (...) {
            logFailure(*req, std::string(kInternalError));
          }
        };
        out.afterReply = nullptr;
        if (!workers_.run(std::move(after))) {
          releaseBody();
          return replyPlain(http::status::service_unavailable, kServerBusyWorkers,
                            {"Retry-After", std::string(kRetryAfterSeconds)});
        }
      }
      return complete(std::move(out), req, true);
    }
    task = [self = shared_from_this(), req, started]() mutable {
      try {
        started->rest(started->outcome);
      } catch (const std::exception& e) {
        return self->failed(e.what(), req, false);
      } catch (...) {
        return self->failed(nullptr, req, false);
      }
      self->complete(std::move(started->outcome), req, false);
    };
  } else {
    task = [self = shared_from_this(), req]() mutable {
      const Listening& l = *self->listening_;
      RouteOutcome out;
      try {
        out = l.router.handle(*req, l.onRequest);
      } catch (const std::exception& e) {
        return self->failed(e.what(), req, false);
      } catch (...) {
        return self->failed(nullptr, req, false);
      }
      self->complete(std::move(out), req, false);
    };
  }
  bool taken = false;
  try {
    taken = workers_.run(std::move(task));
  } catch (const std::exception& e) {
    return failed(e.what(), req, true);
  }
  if (!taken) {
    releaseBody();
    replyPlain(http::status::service_unavailable, kServerBusyWorkers, {"Retry-After", std::string(kRetryAfterSeconds)});
  }
}

void Session::logFailure(const HttpRequest& req, const std::string& text) {
  const std::string_view target = req.pathAndQuery();
  // The path only: the query and the body may carry whatever the client sent.
  const std::string operation = req.method + " " + std::string(target.substr(0, target.find('?')));
  std::fprintf(stderr, "srvdunapedido: %s failed: %s\n", operation.c_str(), text.c_str());
  try {
    GravarLog(falha(operation, text));
  } catch (...) {  // GravarLog has said why on stderr
  }
}

// A failure that routing did not turn into a reply: 500 with its text, and logged.
void Session::failed(const char* what, std::shared_ptr<HttpRequest>& req, bool onIoThread) {
  const std::string text = what && *what ? what : std::string(kInternalError);
  logFailure(*req, text);
  RouteOutcome out;
  out.response.status = 500;
  out.response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  out.response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  out.response.body = text;
  out.headOnly = req->method == "HEAD";  // a HEAD reply never carries a body
  complete(std::move(out), req, onIoThread);
}

}  // namespace duna::http_session
