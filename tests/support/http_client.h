#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace duna::test {

// A plain HTTP/1.1 client over a socket: sends the request bytes as given and reads
// the reply until the server closes the connection.
struct HttpReply {
  // Stays 0 when the reply held no complete header block.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  // Ignores case and returns the first match; an absent header and an empty one both give "", so
  // use hasHeader() to tell them apart.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
      if (same) return v;
    }
    return {};
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

// from: a loopback address other than 127.0.0.1 to connect from (clients of
// different addresses), or nullptr.
inline int connectTo(int port, int timeoutSeconds = 30, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    // The port stays 0, so the kernel picks the source port and only the address is fixed.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The limit applies to each recv, not to the whole reply: a server that keeps sending pieces can
  // take longer in total.
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when something accepts connections on the port.
inline bool listening(int port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline HttpReply parseReply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t pos = head.find("\r\n");
  std::string status = head.substr(0, pos);
  // In "HTTP/1.1 404 Not Found" the code sits at offsets 9 to 11; stoi throws if no number starts
  // there.
  if (status.size() > 12) r.status = std::stoi(status.substr(9, 3));
  // pos is at the line break before the next header, hence the + 2; npos means the line just read
  // was the last.
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = next;
  }
  return r;
}

// What arrives on a connection until the server closes it (or the receive limit passes).
inline std::string readToEnd(int fd) {
  std::string raw;
  char buf[65536];
  // A close gives 0, an error or a timeout -1; either ends the loop, so a timeout returns what
  // came so far.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  return raw;
}

inline HttpReply sendRaw(int port, const std::string& bytes, int timeoutSeconds = 30, const char* from = nullptr) {
  int fd = connectTo(port, timeoutSeconds, from);
  if (fd < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);  // the whole request is out: the server sees its end
  std::string raw = readToEnd(fd);
  ::close(fd);
  return parseReply(raw);
}

// method target, extra header lines ("Name: value"), body.
inline HttpReply request(int port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {}, const std::string& body = {},
                         int timeoutSeconds = 30) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: duna-test\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // A POST without a body still states "Content-Length: 0"; a GET without one sends no length.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  return sendRaw(port, req, timeoutSeconds);
}

// A listening socket of "another program" on address:port that shares ports
// (SO_REUSEADDR, SO_REUSEPORT), as a second process of the same user may open; -1
// when it cannot be bound.
inline int sharedPortListener(const char* address, int port, int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
// socket is closed so that the caller's server can bind the number.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A multipart/form-data body from (field name, content) pairs.
inline std::string multipartBody(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields) {
  // Contents go in unescaped, so the boundary must not occur in them.
  std::string b;
  for (const auto& [name, content] : fields)
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + content + "\r\n";
  b += "--" + boundary + "--\r\n";
  return b;
}

}  // namespace duna::test
