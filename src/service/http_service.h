#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace duna {

class ServerModule;
class PathHandler;
class TlsCertificates;

// What the health path answers: whether all is well, and a JSON text that says why.
struct HealthState {
  bool ok = true;
  std::string json;
};

struct HttpServiceSettings {
  // Basic authentication is on when userName or password is not empty; with an empty
  // userName any user name is taken with the password.
  std::string userName;
  std::string password;
  // Bodies larger than this are answered 413 without being held in memory.
  uint64_t maxBodyBytes = 64ull * 1024 * 1024;
  // The bytes of all bodies being read and held at once (never less than one body);
  // a request whose body does not fit is answered 503 with Retry-After, unread. One
  // client address may hold at most half of it (never less than one body).
  uint64_t maxBodiesBytes = 256ull * 1024 * 1024;
  // A request whose head is not complete this long after the connection opened, or
  // whose body makes no progress for this long, is answered 408 and its connection
  // closed; a connection that sent nothing at all is closed.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  // Requests that run on worker threads at once; past it 503 with Retry-After.
  size_t maxWorkers = 256;
  // A client that takes no byte of its reply for this long loses its connection.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // The address the listener binds; empty: every address.
  std::string address;
  // Run on a worker for every request of the health path and of the ready path; none:
  // the path answers {"status":"ok"} ({"status":"ready"}). Each must end within a few
  // seconds whatever the database does.
  std::function<HealthState()> health;
  std::function<HealthState()> ready;
  // The origins (scheme://host[:port], lower case) whose web pages may send pooler
  // commands, events and the requests of our own paths that change something, and
  // read our own paths; "*" admits every page. Events and our own paths also serve
  // the server's own origin. A request without an Origin header (a native app) is
  // never refused by it. See service/origin_rule.h.
  std::vector<std::string> poolerOrigins;
  // A pooler command whose result would pass this many bytes fails instead (0: no limit).
  uint64_t maxReplyBytes = 256ull * 1024 * 1024;
  // Paths answered before routing, beside the probes (none: every path is routed).
  std::shared_ptr<const PathHandler> paths;
  // HTTPS on a port of its own beside HTTP (0: none), with the same paths, rules and
  // limits; the TLS handshake counts against readTimeout like the head. With HTTPS on,
  // the HTTP port may be 0: no HTTP.
  int32_t httpsPort = 0;
  std::shared_ptr<TlsCertificates> tls;
  std::string tlsUnusable;  // why there is no `tls` for httpsPort: opening fails with it
};

// The HTTP service: one listening socket per I/O thread on the same port (one thread
// per core the process may use, by default); each thread accepts, reads and writes its
// own connections. One service data module per routed request; a request that may
// block (database, printing) runs on a worker thread of its own (at most maxWorkers of
// them), the others are answered on the I/O thread. Every reply closes its connection.
class HttpService {
 public:
  using ModuleFactory = std::function<std::unique_ptr<ServerModule>()>;
  using TextCallback = std::function<void(const std::string&)>;

  explicit HttpService(int ioThreads = 0);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // The class of the module created for each request.
  void setServerModuleClass(ModuleFactory factory);
  void setSettings(HttpServiceSettings settings);

  // The port takes effect at the next opening of the listener.
  void setPort(int32_t port);
  int32_t port() const;

  bool active() const;
  // true opens the listeners (HTTP on port(), HTTPS on the settings' httpsPort) on every local address (throws std::runtime_error with the
  // listener's message, and stays inactive, when it cannot); false closes it.
  void setActive(bool on);
  // The end of the service: stops taking connections, ends those whose request is
  // still being read, and waits up to `grace` for the requests being answered to be
  // answered; then closes like setActive(false). True when all were answered in time.
  bool drain(std::chrono::milliseconds grace);

  // Raised on I/O or worker threads: the request's User-Agent, CR LF, the request line; and
  // the reply body as built. They take effect at the next opening of the listener.
  void setOnLastRequest(TextCallback cb);
  void setOnLastResponse(TextCallback cb);

  // While active, every kForeignWatchEvery the ports are looked at as at opening: a
  // socket of another program listening there too (SO_REUSEPORT lets one of the same
  // user join and take part of the connections) is found. The port it was found on (0:
  // none), and a callback raised on the watch's thread when that changes.
  static constexpr std::chrono::seconds kForeignWatchEvery{2};
  int32_t foreignListenerPort() const;
  void setOnForeignListener(std::function<void(int32_t port)> cb);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace duna
