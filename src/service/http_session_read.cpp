#include <sys/socket.h>

#include "service/http_session.h"

namespace duna::http_session {

void Session::start() {
  beast::error_code ec;
  socket_.non_blocking(true, ec);  // replies are written as far as the socket takes them at once
  parser_.body_limit(listening_->maxBodyBytes);
  parser_.header_limit(kHeaderLimit);
  http::async_read_header(socket_, buffer_, parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void Session::abort() {
  std::lock_guard lock(closeMutex_);
  if (!closed_) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void Session::abortIfReading() {
  if (!answering_.load()) abort();
}

// A client that waits for "100 Continue" before sending its body gets it once the
// body is admitted.
void Session::onHeader(beast::error_code ec) {
  if (ec) return onRead(ec);
  if (auto refused = admitBody()) return onRead(refused);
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

void Session::onRead(beast::error_code ec) {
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

  answering_ = true;
  auto& msg = parser_.get();
  auto req = std::make_shared<HttpRequest>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  req->version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  version_ = msg.version() == 10 ? 10 : 11;
  for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req->body = std::move(msg.body());
  auto addr = peer_.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  req->remoteAddress = addr.to_string();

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

}  // namespace duna::http_session
