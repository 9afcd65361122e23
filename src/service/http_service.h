#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace duna {

class ServerModule;

struct HttpServiceSettings {
  // Basic authentication is on when userName is not empty.
  std::string userName;
  std::string password;
  // Bodies larger than this are answered 413 without being held in memory.
  uint64_t maxBodyBytes = 64ull * 1024 * 1024;
};

// The HTTP service: one listener, one service data module per routed request, each
// complete request run on a worker thread of its own. Every reply closes its connection.
class HttpService {
 public:
  using ModuleFactory = std::function<std::unique_ptr<ServerModule>()>;
  using TextCallback = std::function<void(const std::string&)>;

  HttpService();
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
  // true opens the listener on every local address (throws std::runtime_error with the
  // listener's message, and stays inactive, when it cannot); false closes it.
  void setActive(bool on);

  // Raised on worker threads: the request's User-Agent, CR LF, the request line; and
  // the reply body as built. They take effect at the next opening of the listener.
  void setOnLastRequest(TextCallback cb);
  void setOnLastResponse(TextCallback cb);

 private:
  friend class Session;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace duna
