#include <malloc.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "service/http_session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include "service/reply_report.h"

namespace duna::http_session {
namespace {

constexpr size_t kTrimAfterBytes = 4 * 1024 * 1024;
// The plaintext of one TLS record.
constexpr size_t kTlsRecord = 16 * 1024;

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

}  // namespace

std::string replyHead(const HttpResponse& r, unsigned version, bool withLength) {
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
  if (withLength) {
    head += "\r\nContent-Length: ";
    head += std::to_string(r.body.size());
  }
  head += "\r\n\r\n";
  return head;
}

// On the thread that finished routing: the request's body is no longer held; the
// reply goes to the connection's own thread.
void Session::complete(RouteOutcome out, std::shared_ptr<HttpRequest>& req, bool onIoThread) {
  reportReply(out.response.status, req.get(), address_,
              out.responseNote.empty() ? out.response.body : out.responseNote, out.probe);
  req.reset();
  releaseBody();
  const Listening& l = *listening_;
  if (out.notify && l.onResponse) {
    try {
      l.onResponse(out.responseNote);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "srvdunapedido: response notification failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "srvdunapedido: response notification failed\n");
    }
  }
  if (out.stream) {
    auto head = replyHead(out.response, version_, false);
    if (onIoThread) return startStream(std::move(head), std::move(out.stream));
    asio::post(socket_.get_executor(), [self = shared_from_this(), head = std::move(head), stream = std::move(out.stream)]() mutable {
      self->startStream(std::move(head), std::move(stream));
    });
    return;
  }
  auto head = replyHead(out.response, version_);
  if (out.headOnly) std::string().swap(out.response.body);
  if (onIoThread) return write(std::move(head), std::move(out.response.body));
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), head = std::move(head), body = std::move(out.response.body)]() mutable {
               self->write(std::move(head), std::move(body));
             });
}

void Session::replyPlain(http::status status, std::string_view text, std::pair<std::string, std::string> extra) {
  HttpResponse r;
  r.status = static_cast<int>(status);
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  if (!extra.first.empty()) r.headers.push_back(std::move(extra));
  r.body = text;
  reportReply(r.status, nullptr, address_, r.body);
  std::string head = replyHead(r, 11);  // before the body moves out: its length is in the head
  write(std::move(head), std::move(r.body));
}

// On the connection's thread: writes the reply, then closes. A client that takes
// nothing of it for writeTimeout loses its connection, and the reply's memory with it.
void Session::write(std::string head, std::string body) {
  head_ = std::move(head);
  body_ = std::move(body);
  written_ = 0;
  // Over TLS a small reply goes in one record with its head.
  if (tls_ && body_.size() <= kTlsRecord) {
    head_ += body_;
    body_.clear();
  }
  writeMore();
}

void Session::writeMore() {
  if (tls_) return writeTls();
  writeWaiting_ = false;
  bool progressed = false;
  for (;;) {
    const size_t total = head_.size() + body_.size();
    while (written_ < total) {
      std::array<asio::const_buffer, 2> bufs;
      if (written_ < head_.size()) {
        bufs = {asio::buffer(head_.data() + written_, head_.size() - written_), asio::buffer(body_)};
      } else {
        size_t off = written_ - head_.size();
        bufs = {asio::buffer(body_.data() + off, body_.size() - off), asio::const_buffer()};
      }
      beast::error_code ec;
      // MSG_MORE: the tail of a reply waits for the end of the stream, so that the last
      // bytes and the FIN leave in one segment instead of two. A stream's events go at once.
      size_t n = socket_.send(bufs, streaming_ ? 0 : MSG_MORE, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) return finish();
      written_ += n;
      sentTotal_ += n;
      progressed = true;
    }
    if (written_ < total) break;
    if (!streaming_) {
      if (!parser_.is_done()) return linger();
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);  // sends what waits, with the FIN
      return finish();
    }
    // A stream: on with what came meanwhile; nothing: wait for the stream, without a limit.
    if (!nextStreamPiece()) {
      if (streamEnded_) return finish();
      timer_.reset();
      return;
    }
  }
  if (progressed || !timer_) armWriteTimer();
  writeWaiting_ = true;
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->finish();
    self->writeMore();
  });
}

void Session::armWriteTimer() {
  if (!timer_) timer_.emplace(socket_.get_executor());
  timer_->expires_after(listening_->settings.writeTimeout);
  timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    // No progress for the whole limit: reset, so that the system does not go on
    // holding the unsent rest for the client either.
    beast::error_code ignored;
    self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    self->finish();
  });
}

// The same over TLS: a record at a time, each one progress for the write limit.
void Session::writeTls() {
  writeWaiting_ = false;
  for (;;) {
    const size_t total = head_.size() + body_.size();
    if (written_ < total) {
      const auto piece = written_ < head_.size()
                             ? asio::buffer(head_.data() + written_, head_.size() - written_)
                             : asio::buffer(body_.data() + (written_ - head_.size()), total - written_);
      armWriteTimer();
      writeWaiting_ = true;
      tls_->async_write_some(piece, [self = shared_from_this()](beast::error_code ec, size_t n) {
        if (ec) return self->finish();
        self->written_ += n;
        self->writeTls();
      });
      return;
    }
    if (!streaming_) return endReply();
    if (!nextStreamPiece()) {
      if (streamEnded_) return endReply();
      timer_.reset();
      return;
    }
  }
}

bool Session::nextStreamPiece() {
  if (pending_.empty()) return false;
  head_.clear();
  body_ = std::move(pending_);
  pending_.clear();
  written_ = 0;
  return true;
}

// The reply is all out over TLS: the close_notify goes after it (without waiting for
// the client's), so the client knows it has the whole reply; then as over HTTP.
void Session::endReply() {
  SSL_set_shutdown(tls_->native_handle(), SSL_RECEIVED_SHUTDOWN);
  writeWaiting_ = true;
  tls_->async_shutdown([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->parser_.is_done()) return self->finish();  // closing sends the end of the stream
    self->linger();
  });
}

// Hands a stream's bytes to its connection's thread; bounded by kStreamBacklog.
class Session::StreamSink : public ReplyStream::Sink {
 public:
  explicit StreamSink(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  bool send(std::string bytes) override {
    auto s = session_.lock();
    if (!s || s->closed()) return false;
    const size_t n = bytes.size();
    if (s->streamQueued_.fetch_add(n) + n > kStreamBacklog) {
      s->abort();
      return false;
    }
    asio::post(s->socket_.get_executor(), [s, bytes = std::move(bytes)]() mutable { s->streamMore(std::move(bytes)); });
    return true;
  }
  void end() override {
    if (auto s = session_.lock()) asio::post(s->socket_.get_executor(), [s] { s->streamEnd(); });
  }

 private:
  std::weak_ptr<Session> session_;
};

void Session::startStream(std::string head, std::shared_ptr<ReplyStream> stream) {
  stream_ = std::move(stream);
  streaming_ = true;
  stream_->start(std::make_shared<StreamSink>(weak_from_this()));
  watchStream();
  write(std::move(head), {});
  streamTakenAt_ = std::chrono::steady_clock::now();
  streamTimer_.emplace(socket_.get_executor());
  lookAtStream();
}

void Session::lookAtStream() {
  if (closed()) return;
  int queued = 0;  // unsent, or sent and not acknowledged
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const auto now = std::chrono::steady_clock::now();
  const uint64_t taken = sentTotal_ - std::min<uint64_t>(sentTotal_, static_cast<uint64_t>(queued));
  if (queued == 0 || taken != streamTaken_) {
    streamTaken_ = taken;
    streamTakenAt_ = now;
  } else if (now - streamTakenAt_ >= listening_->settings.writeTimeout) {
    beast::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);  // the unsent rest goes too
    return finish();
  }
  streamTimer_->expires_after(kStreamLook);
  streamTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->lookAtStream();
  });
}

void Session::streamMore(std::string bytes) {
  streamQueued_.fetch_sub(bytes.size());
  if (closed()) return;
  pending_ += bytes;
  if (pending_.size() > kStreamBacklog) return finish();
  if (!writeWaiting_) writeMore();
}

void Session::streamEnd() {
  streamEnded_ = true;
  if (!closed() && !writeWaiting_) writeMore();
}

// The client sends nothing more on a stream: a read ends only when it goes (or resets).
void Session::watchStream() {
  buffer_.clear();
  onStream([this](auto& stream) {
    stream.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      self->watchStream();
    });
  });
}

// The reply refused a request that was not read to its end: its client may still be
// sending. Closing now would reset the connection, and the reset can take the reply
// with it; so the end of the reply is sent, and what still comes is read and dropped
// until the client closes or kLingerTime has passed.
void Session::linger() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return finish();
  if (!timer_) timer_.emplace(socket_.get_executor());
  timer_->expires_after(kLingerTime);
  timer_->async_wait([self = shared_from_this()](beast::error_code e) {
    if (!e) self->finish();
  });
  buffer_.clear();  // what was read of the request is of no more use
  buffer_.shrink_to_fit();
  drain();
}

void Session::drain() {
  socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->finish();
    self->drain();
  });
}

void Session::finish() {
  {
    std::lock_guard lock(closeMutex_);
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.close(ec);  // the reply is all out: close sends the end of the stream
  }
  endReading();
  if (timer_) timer_->cancel();
  if (streamTimer_) streamTimer_->cancel();
  if (stream_) {
    stream_->stop();
    stream_.reset();
  }
  pending_.clear();
  const size_t sent = body_.size();
  head_.clear();
  std::string().swap(body_);
  // A large reply leaves freed pages in the arenas of the threads that built it
  // (rows, texts); they go back to the system instead of staying resident.
  if (sent >= kTrimAfterBytes) ::malloc_trim(0);
}

}  // namespace duna::http_session
