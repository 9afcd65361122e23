#include "kitchen/escpos_status.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace duna::kitchen {

using Clock = std::chrono::steady_clock;

namespace {

// A refused connection is tried again this often until the time limit: a printer
// that takes one connection at a time refuses others while CUPS sends it a job.
constexpr auto kRefusedRetry = std::chrono::milliseconds(50);

// Sole owner of a descriptor, so every early return in the status query closes the socket; -1
// means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Time left for poll and similar calls. It is never negative, since poll would take that as
// waiting forever, and it is capped to fit an int. Parts of a millisecond are dropped, so 0.9 ms
// left counts as expired.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// One name lookup, run by a thread of its own with the blocking getaddrinfo; the
// callers that want the same host and port wait for it, each up to its own deadline.
struct Lookup {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  int rc = EAI_SYSTEM;
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list) freeaddrinfo(list);
  }
};

// The lookups whose threads still run or are yet to be joined. A lookup outlives the
// caller whose time limit ran out (a slow name server keeps glibc's resolver busy up
// to its own limits, resolv.conf's timeout and attempts): it is joined by a later
// lookup once finished, and the rest at exit.
class Lookups {
 public:
  static Lookups& instance() {
    static Lookups lookups;
    return lookups;
  }
  ~Lookups() {
    std::lock_guard lock(m_);
    for (auto& r : running_) r.thread.join();
  }

  std::shared_ptr<Lookup> start(const std::string& host, const std::string& port) {
    std::lock_guard lock(m_);
    for (auto it = running_.begin(); it != running_.end();) {
      bool finished;
      {
        std::lock_guard l(it->state->m);
        finished = it->state->done;
      }
      if (finished) {
        it->thread.join();  // past its last use of the state: returns at once
        it = running_.erase(it);
      } else if (it->host == host && it->port == port) {
        return it->state;
      } else {
        ++it;
      }
    }
    auto state = std::make_shared<Lookup>();
    std::thread thread([state, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      std::lock_guard l(state->m);
      state->rc = rc;
      state->list = rc == 0 ? list : nullptr;
      state->done = true;
      state->done_cv.notify_all();
    });
    running_.push_back({host, port, state, std::move(thread)});
    return state;
  }

 private:
  struct Running {
    std::string host, port;
    std::shared_ptr<Lookup> state;
    std::thread thread;
  };
  std::mutex m_;
  std::list<Running> running_;
};

struct AddrList {
  addrinfo* numeric = nullptr;      // an address in numbers, parsed here
  std::shared_ptr<Lookup> lookup;  // or a finished lookup's addresses
  const addrinfo* get() const { return numeric ? numeric : lookup ? lookup->list : nullptr; }
  ~AddrList() {
    if (numeric) freeaddrinfo(numeric);
  }
};

// The addresses of host:port, looked up within the deadline. An address in numbers
// needs no lookup; a name is looked up on a thread of its own so that a slow name
// server cannot hold the caller past the deadline.
bool resolve(const SocketAddress& where, Clock::time_point deadline, AddrList& out, std::string& why) {
  const std::string port = std::to_string(where.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &out.numeric) == 0) return true;
  out.numeric = nullptr;
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = Lookups::instance().start(where.host, port);
  } catch (const std::system_error&) {  // no thread could be started
    why = "o nome " + where.host + " não pôde ser procurado";
    return false;
  }
  std::unique_lock lock(lookup->m);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    why = "o nome " + where.host + " não foi encontrado a tempo";
    return false;
  }
  if (lookup->rc != 0) {
    why = "o nome " + where.host + " não foi encontrado: " + gai_strerror(lookup->rc);
    return false;
  }
  lock.unlock();
  out.lookup = std::move(lookup);
  return true;
}

// A connected socket, or -1 with the reason.
int connectWithin(const addrinfo* addrs, Clock::time_point deadline, std::string& why) {
  why = "sem resposta";
  for (;;) {
    bool refused = false;
    for (const addrinfo* a = addrs; a; a = a->ai_next) {
      // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        why = std::strerror(errno);
        continue;
      }
      int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
      if (err == EINPROGRESS) {
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, msLeft(deadline));
        socklen_t len = sizeof err;
        if (n <= 0)
          err = ETIMEDOUT;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
      }
      if (err == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
      }
      ::close(fd);
      // One refusal among the addresses is enough to earn another round over all of them.
      refused = refused || err == ECONNREFUSED;
      why = err == ETIMEDOUT ? "sem resposta" : std::strerror(err);
      if (msLeft(deadline) == 0) return -1;
    }
    // Only a refusal is worth repeating; other errors end the search with the last reason found.
    if (!refused || msLeft(deadline) == 0) return -1;
    // The pause is cut to the time left: with 20 ms remaining it sleeps 20 ms, not 50.
    std::this_thread::sleep_for(std::min<Clock::duration>(kRefusedRetry, deadline - Clock::now()));
  }
}

}  // namespace

std::optional<SocketAddress> socketDevice(std::string_view uri) {
  constexpr std::string_view scheme = "socket://";
  if (uri.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return std::nullopt;
  std::string_view rest = uri.substr(scheme.size());
  // Path and options are cut off first, so that an '@' or ':' inside them is not mistaken for user
  // info or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');  // user info, should a URI carry any
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  SocketAddress out;
  std::string_view port;
  // The colons of an IPv6 address would look like a port separator, so the host runs to the
  // closing bracket and only what follows may be a port.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    int p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number: "91x0" stops at the x and is rejected, as are 0 and 65536.
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) return std::nullopt;
    out.port = p;
  }
  return out;
}

// Specific causes come first. The general error and off-line bits speak only when nothing else
// has, so an open cover that also takes the printer off-line reads just "tampa aberta".
std::string EscPosStatus::problem() const {
  std::vector<const char*> causes;
  if (coverOpen()) causes.push_back("tampa aberta");
  if (paperEnd()) causes.push_back("sem papel");
  if (autocutterError()) causes.push_back("erro na guilhotina");
  if (mechanicalError()) causes.push_back("erro mecânico");
  if (unrecoverableError()) causes.push_back("erro irrecuperável");
  if (autoRecoverableError()) causes.push_back("cabeça de impressão superaquecida");
  if (errorOccurred() && causes.empty()) causes.push_back("com erro");
  if (offline() && causes.empty()) causes.push_back("off-line");
  std::string out;
  for (const char* c : causes) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

StatusReply askEscPosStatus(const SocketAddress& where, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string endpoint =
      (where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host) + ":" +
      std::to_string(where.port);
  StatusReply reply;
  auto fail = [&](const std::string& why) {
    reply.failure = std::string(kNoAnswer) + " (" + endpoint + ": " + why + ")";
    return reply;
  };
  AddrList addrs;
  std::string why;
  if (!resolve(where, deadline, addrs, why)) return fail(why);
  const Fd fd(connectWithin(addrs.get(), deadline, why));
  if (fd.get() < 0) return fail(why);
  EscPosStatus status;
  for (uint8_t n = 1; n <= 4; ++n) {
    const char request[3] = {0x10, 0x04, static_cast<char>(n)};
    if (::send(fd.get(), request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
      return fail(std::strerror(errno));
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready <= 0)
      return fail("não respondeu ao pedido de status em " + std::to_string(limit.count()) + " ms");
    uint8_t b = 0;
    const ssize_t got = ::recv(fd.get(), &b, 1, 0);
    if (got == 0) return fail("fechou a conexão sem responder ao pedido de status");
    if (got < 0) return fail(std::strerror(errno));
    if (!EscPosStatus::wellFormed(b)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x", b);
      reply.failure = "resposta de status não reconhecida (" + endpoint + ": DLE EOT " + std::to_string(n) +
                      " respondeu 0x" + hex + ")";
      return reply;
    }
    status.bytes[n - 1] = b;
  }
  reply.status = status;
  return reply;
}

}  // namespace duna::kitchen
