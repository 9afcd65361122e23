#pragma once
// A client of a server-sent event stream over a plain socket: reads as the server
// sends, and waits, with a limit, for what the test expects.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/http_client.h"

namespace duna::test {

class SseClient {
 public:
  SseClient(int port, const std::string& path, const std::string& auth = {}, const char* from = nullptr)
      : fd_(connectTo(port, 30, from)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect");
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    req += "\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~SseClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  // Reads until `done(received)` holds, the server closes, or `limit` passes.
  bool waitFor(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(text_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool waitForText(const std::string& what, std::chrono::milliseconds limit, size_t from = 0) {
    return waitFor([&](const std::string& t) { return t.find(what, from) != std::string::npos; }, limit);
  }
  // Waits for the server to close the stream.
  bool waitClosed(std::chrono::milliseconds limit) {
    return waitFor([this](const std::string&) { return closed_; }, limit) || closed_;
  }
  // The data of the last complete event of that name ("" when none came).
  std::string lastEvent(const std::string& name) const {
    const std::string key = "event: " + name + "\ndata: ";
    const size_t at = text_.rfind(key);
    if (at == std::string::npos) return {};
    const size_t end = text_.find("\n\n", at);
    if (end == std::string::npos) return {};
    return text_.substr(at + key.size(), end - at - key.size());
  }
  const std::string& text() const { return text_; }
  bool closed() const { return closed_; }

 private:
  int fd_;
  std::string text_;
  bool closed_ = false;
};

}  // namespace duna::test
