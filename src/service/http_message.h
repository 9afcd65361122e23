#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duna {

// One request as the routing sees it, independent of the network library.
struct HttpRequest {
  std::string method;   // as sent
  std::string target;   // path and query, as sent
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string remoteAddress;
  std::string scheme = "http";  // of the connection it came on: "https" on the TLS listener
  // When its head and body were whole (what a reply's time is counted from).
  std::chrono::steady_clock::time_point receivedAt{};

  const std::string* header(std::string_view name) const;
  std::string requestLine() const { return method + " " + target + " " + version; }
  // The path and query of the target: an absolute-form target
  // ("http://host:port/path?query") without its scheme and authority.
  std::string_view pathAndQuery() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Connection, Content-Length, Date
  std::string body;
};

}  // namespace duna
