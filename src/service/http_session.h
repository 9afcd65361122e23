#pragma once
// One HTTP connection of the service, in three parts: reading its request
// (http_session_read.cpp: time limits, handing it to the router), admitting it
// (http_admission.cpp: authentication, limits and the body budget) and writing its
// reply (http_session_write.cpp).
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/http_message.h"
#include "service/http_service.h"
#include "service/router.h"
#include "service/tls_context.h"
#include "service/worker_pool.h"

namespace duna::http_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The whole header (a query string may carry a batch), and a chunked body's trailer,
// which must fit in the read buffer.
inline constexpr uint32_t kHeaderLimit = 1024 * 1024;
inline constexpr size_t kReadBufferLimit = kHeaderLimit + 64 * 1024;
// The parser stores a field's name and value in at most 64 KiB each and throws past that.
inline constexpr size_t kFieldLimit = 60 * 1024;
// Requests with larger bodies have their parameters read on a worker, not on an I/O thread.
inline constexpr size_t kInlineBodyLimit = 64 * 1024;
inline constexpr std::string_view kRetryAfterSeconds = "5";
// How long a refused request's client may go on sending after its reply.
inline constexpr std::chrono::seconds kLingerTime{5};
inline constexpr std::string_view kServerBusyBodies = "Server busy: too many request bodies at once";
inline constexpr std::string_view kServerBusyWorkers = "Server busy: too many requests at once";

// The bytes of request bodies being read or held, against one limit for all of them
// and a smaller one for each client address, so that one host cannot take it all.
class BodyBudget {
 public:
  BodyBudget(uint64_t limit, uint64_t perAddress) : limit_(limit), perAddress_(std::min(perAddress, limit)) {}
  bool take(const std::string& address, uint64_t n);
  void give(const std::string& address, uint64_t n);

 private:
  const uint64_t limit_, perAddress_;
  std::mutex m_;
  uint64_t used_ = 0;
  std::unordered_map<std::string, uint64_t> byAddress_;
};

// A request parser that refuses a header or trailer field it could not store, as a
// header too large, instead of throwing on the I/O thread.
class RequestParser : public http::request_parser<http::string_body> {
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override;
};

// What every connection of one opening of the listener shares.
struct Listening {
  Listening(Router r, HttpService::TextCallback req, HttpService::TextCallback res, const HttpServiceSettings& s)
      : router(std::move(r)),
        onRequest(std::move(req)),
        onResponse(std::move(res)),
        settings(s),
        // One body alone always fits, or a body the limit admits could never be read.
        bodies(std::max(s.maxBodiesBytes, s.maxBodyBytes), std::max(s.maxBodiesBytes / 2, s.maxBodyBytes)) {}
  Router router;
  HttpService::TextCallback onRequest, onResponse;
  HttpServiceSettings settings;
  mutable BodyBudget bodies;
};

// Status line and header fields of a reply: its own fields in order, then Connection,
// Date and (unless the reply is a stream, whose end is the connection's) Content-Length.
std::string replyHead(const HttpResponse& r, unsigned version, bool withLength = true);

// A stream's bytes handed over and not written yet, past which its client counts as
// one that cannot keep up and loses the connection.
inline constexpr size_t kStreamBacklog = 1024 * 1024;
// How often a stream's connection is looked at for a client that takes nothing.
inline constexpr std::chrono::milliseconds kStreamLook{500};

// One connection: its request is read and its reply written on the connection's own
// I/O thread. A request that may block is routed on a worker, which hands the reply back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // With a TLS context the connection speaks HTTPS: the handshake comes first, within
  // the head's read limit.
  Session(tcp::socket socket, const tcp::endpoint& peer, WorkerPool& workers, std::shared_ptr<const Listening> listening,
          std::shared_ptr<asio::ssl::context> tls = nullptr);
  ~Session() { releaseBody(); }

  void start();
  // From the listener's stop, on another I/O thread: ends the connection while its own
  // thread or a worker may be busy with it. Only shuts the socket down (a plain system
  // call on the descriptor); the connection's own thread then fails and closes it.
  void abort();
  // The same for a connection whose request has not been read in full yet, or whose
  // reply is a stream (the program is ending: requests being answered are let finish).
  void abortIfReading();
  bool closed() {
    std::lock_guard lock(closeMutex_);
    return closed_;
  }

 private:
  static constexpr auto kOverBudget = asio::error::no_buffer_space;

  // Reading. The head must be complete within the read limit from the start; the
  // body must make progress within it. Past it the read is cancelled (timedOut_).
  enum class Phase { head, body, done };
  void readHeader();
  // HTTPS: the TLS stream is made once the client has sent something, so that a silent
  // connection holds no more than a plain one.
  void startTls();
  void handshake();
  void onHandshake(beast::error_code ec);
  void onHeader(beast::error_code ec);
  void readBody();
  void onRead(beast::error_code ec);
  void armReadTimer(std::chrono::steady_clock::time_point at);
  void onReadTimer();
  void endReading();
  // Routes the request, here or on a worker; any failure that escapes routing is
  // answered 500 and logged.
  void dispatch(std::shared_ptr<HttpRequest> req);
  void failed(const char* what, std::shared_ptr<HttpRequest>& req, bool onIoThread);
  static void logFailure(const HttpRequest& req, const std::string& text);

  // Admission, once the head is complete: authentication, then the body is counted
  // against the bytes all bodies (and this client address) may hold at once before it
  // is read, by its declared length or chunk by chunk. kOverBudget when it does not fit.
  std::optional<HttpResponse> refuseUnauthorized() const;
  beast::error_code admitBody();
  bool takeBody(uint64_t n);
  void releaseBody();

  // Writing.
  void complete(RouteOutcome out, std::shared_ptr<HttpRequest>& req, bool onIoThread);
  void replyPlain(http::status status, std::string_view text, std::pair<std::string, std::string> extra = {});
  void write(std::string head, std::string body);
  void writeMore();
  void writeTls();
  // A stream's bytes that came meanwhile become the reply's rest to write; false: none came.
  bool nextStreamPiece();
  void armWriteTimer();
  void endReply();
  // A stream: its head, then its bytes as they come; a read that sees the client go.
  class StreamSink;
  void startStream(std::string head, std::shared_ptr<ReplyStream> stream);
  void streamMore(std::string bytes);
  void streamEnd();
  void watchStream();
  // Every kStreamLook: a stream whose client has taken none of its bytes for the write
  // limit (what the system holds unsent or unacknowledged did not shrink) is ended, so
  // that a client that stopped reading, or went without a word, frees its place.
  void lookAtStream();
  void linger();
  void drain();
  void finish();

  // The reads and writes of the request and reply, over TLS or the socket itself.
  template <typename F>
  void onStream(F&& f) {
    if (tls_)
      f(*tls_);
    else
      f(socket_);
  }

  tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  std::string address_;  // the client's, IPv4 without its IPv6 mapping
  WorkerPool& workers_;
  std::shared_ptr<const Listening> listening_;
  beast::flat_buffer buffer_;
  RequestParser parser_;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> onChunk_;
  uint64_t bodyHeld_ = 0;  // touched by one thread at a time: the reader, then the router
  unsigned version_ = 11;
  std::string head_, body_;
  size_t written_ = 0;
  asio::steady_timer readTimer_;
  Phase phase_ = Phase::head;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point lastProgress_;
  std::optional<asio::steady_timer> timer_;  // the write limit
  std::mutex closeMutex_;
  bool closed_ = false;
  std::atomic<bool> answering_{false};  // the request is read: it is being answered
  // A stream's state, on the connection's thread but for the two atomics.
  std::shared_ptr<ReplyStream> stream_;
  std::atomic<bool> streaming_{false};
  std::atomic<size_t> streamQueued_{0};  // handed over, not yet taken in by streamMore
  std::string pending_;                  // taken in, not yet being written
  bool writeWaiting_ = false;            // a wait for the socket to take more is pending
  bool streamEnded_ = false;
  uint64_t sentTotal_ = 0;                   // bytes the socket took, head and all
  uint64_t streamTaken_ = 0;                 // of those, the client had taken at the last look
  std::chrono::steady_clock::time_point streamTakenAt_;  // when that last grew
  std::optional<asio::steady_timer> streamTimer_;
};

}  // namespace duna::http_session
