#include "service/http_service.h"

#include <pthread.h>

#include <condition_variable>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "service/http_session.h"
#include "service/listeners.h"
#include "service/server_module.h"

namespace duna {

using namespace http_session;

namespace {

// Each connection takes a descriptor, so the soft limit is lifted to the hard one; a failure
// leaves the old limit in force.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The cores this process may run on (a CPU set or taskset may leave fewer than the
// machine has): one I/O thread each.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

namespace http_session {

// One I/O thread: its context, and its own listener and connections, touched on that
// thread only, so that accepting and serving take no lock shared with the others.
struct IoThread {
  asio::io_context context{1};  // first, so it goes last: its pending handlers hold sessions
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  size_t index = 0;  // among the service's I/O threads
  std::unique_ptr<tcp::acceptor> acceptor, tlsAcceptor;  // HTTP, HTTPS
  tcp::endpoint peer, tlsPeer;  // of the connection being accepted
  std::shared_ptr<const Listening> listening;
  std::vector<std::weak_ptr<Session>> sessions;
  size_t sessionsAfterCompaction = 0;

  void closeAcceptor() {
    for (auto* a : {&acceptor, &tlsAcceptor}) {
      if (!*a) continue;
      beast::error_code ec;
      (*a)->close(ec);
      a->reset();
    }
  }
  void forgetEnded() {
    std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessionsAfterCompaction = sessions.size();
  }
};

}  // namespace http_session

struct HttpService::Impl {
  std::mutex m;  // guards the settings below
  ModuleFactory factory;
  HttpServiceSettings settings;
  TextCallback onRequest, onResponse;
  int32_t port = 8080;
  bool active = false;

  // Declared before what uses them, so they go last.
  std::vector<std::unique_ptr<IoThread>> io;
  std::vector<std::thread> ioThreads;

  WorkerPool workers;  // goes first: its running tasks hold sessions

  // The watch for a listener of another program on our ports, while active.
  std::thread watcher;
  std::condition_variable watchCv;
  bool watching = false;  // under m
  std::atomic<int32_t> foreignPort{0};
  std::function<void(int32_t)> onForeign;  // under m
  void startWatch(std::vector<std::pair<unsigned short, std::vector<ino_t>>> ports, std::optional<asio::ip::address> bindTo);
  void stopWatch();

  void accept(IoThread& t, bool secure);
  // Runs f(thread) on every I/O thread and waits for all of them.
  template <typename F>
  void onEachIoThread(F f) {
    std::vector<std::packaged_task<void()>> tasks;
    tasks.reserve(io.size());
    std::vector<std::future<void>> done;
    for (auto& t : io) {
      tasks.emplace_back([&f, &t = *t] { f(t); });
      done.push_back(tasks.back().get_future());
      asio::post(t->context, [&task = tasks.back()] { task(); });
    }
    for (auto& d : done) d.wait();
    for (auto& d : done) d.get();
  }
};

void HttpService::Impl::accept(IoThread& t, bool secure) {
  auto& acceptor = secure ? t.tlsAcceptor : t.acceptor;
  if (!acceptor || !acceptor->is_open()) return;
  auto& peerOf = secure ? t.tlsPeer : t.peer;
  acceptor->async_accept(peerOf, [this, &t, &acceptor, &peerOf, secure](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or a passing failure: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(t.context, std::chrono::milliseconds(50));
      timer->async_wait([this, &t, timer, secure](beast::error_code) { accept(t, secure); });
      return;
    }
    const tcp::endpoint peer = peerOf;
    accept(t, secure);  // first: a session that fails to start must not end the accepting
    // The certificate as its files are now, for each new HTTPS connection.
    auto session = std::make_shared<Session>(std::move(socket), peer, workers, t.listening,
                                             secure ? t.listening->settings.tls->context(t.index) : nullptr);
    t.sessions.push_back(session);
    if (t.sessions.size() > 2 * t.sessionsAfterCompaction + 64) t.forgetEnded();  // connections that ended
    session->start();
  });
}

HttpService::HttpService(int ioThreads) : impl_(std::make_unique<Impl>()) {
  raiseOpenFileLimit();
  if (ioThreads <= 0) ioThreads = usableCores();
  for (int i = 0; i < ioThreads; ++i) {
    impl_->io.push_back(std::make_unique<IoThread>());
    impl_->io.back()->index = static_cast<size_t>(i);
  }
  for (auto& t : impl_->io) {
    impl_->ioThreads.emplace_back([c = &t->context] {
      pthread_setname_np(pthread_self(), "duna-io");
      // A failure that escapes a connection's handler ends that connection (its
      // handler, which held it, is gone); the thread goes on with the others.
      while (true) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "srvdunapedido: connection ended by a failure: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "srvdunapedido: connection ended by a failure\n");
        }
      }
    });
  }
}

void HttpService::Impl::startWatch(std::vector<std::pair<unsigned short, std::vector<ino_t>>> ports,
                                   std::optional<asio::ip::address> bindTo) {
  {
    std::lock_guard lock(m);
    watching = true;
  }
  foreignPort = 0;
  watcher = std::thread([this, ports = std::move(ports), bindTo = std::move(bindTo)] {
    pthread_setname_np(pthread_self(), "duna-port-watch");
    std::unique_lock lock(m);
    while (!watchCv.wait_for(lock, kForeignWatchEvery, [this] { return !watching; })) {
      lock.unlock();
      int32_t found = 0;
      for (const auto& [port, ours] : ports)
        if (!found && http_session::foreignListener(port, bindTo, ours)) found = port;
      const int32_t before = foreignPort.exchange(found);
      lock.lock();
      if (found != before && onForeign) {
        auto cb = onForeign;
        lock.unlock();
        cb(found);
        lock.lock();
      }
    }
  });
}

void HttpService::Impl::stopWatch() {
  {
    std::lock_guard lock(m);
    watching = false;
  }
  watchCv.notify_all();
  if (watcher.joinable()) watcher.join();
  foreignPort = 0;
}

int32_t HttpService::foreignListenerPort() const { return impl_->foreignPort.load(); }

void HttpService::setOnForeignListener(std::function<void(int32_t)> cb) {
  std::lock_guard lock(impl_->m);
  impl_->onForeign = std::move(cb);
}

HttpService::~HttpService() {
  try {
    setActive(false);
  } catch (...) {
  }
  for (auto& t : impl_->io) t->guard.reset();
  for (auto& t : impl_->io) t->context.stop();
  for (auto& t : impl_->ioThreads) t.join();
}

void HttpService::setServerModuleClass(ModuleFactory factory) {
  std::lock_guard lock(impl_->m);
  impl_->factory = std::move(factory);
}

void HttpService::setSettings(HttpServiceSettings settings) {
  std::lock_guard lock(impl_->m);
  impl_->settings = std::move(settings);
}

void HttpService::setPort(int32_t port) {
  std::lock_guard lock(impl_->m);
  impl_->port = port;
}

int32_t HttpService::port() const {
  std::lock_guard lock(impl_->m);
  return impl_->port;
}

bool HttpService::active() const {
  std::lock_guard lock(impl_->m);
  return impl_->active;
}

void HttpService::setOnLastRequest(TextCallback cb) {
  std::lock_guard lock(impl_->m);
  impl_->onRequest = std::move(cb);
}

void HttpService::setOnLastResponse(TextCallback cb) {
  std::lock_guard lock(impl_->m);
  impl_->onResponse = std::move(cb);
}

bool HttpService::drain(std::chrono::milliseconds grace) {
  Impl& d = *impl_;
  if (!active()) return true;
  d.onEachIoThread([](IoThread& t) {
    t.closeAcceptor();
    for (auto& w : t.sessions)
      if (auto s = w.lock()) s->abortIfReading();
  });
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::atomic<bool> answered{true};
    d.onEachIoThread([&](IoThread& t) {
      t.forgetEnded();
      if (!t.sessions.empty()) answered = false;
    });
    if (answered) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      setActive(false);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  setActive(false);
  return true;
}

void HttpService::setActive(bool on) {
  Impl& d = *impl_;
  if (on == active()) return;
  if (on) {
    int32_t port, httpsPort;
    std::string address;
    std::shared_ptr<const Listening> listening;
    {
      std::lock_guard lock(d.m);
      port = d.port;
      httpsPort = d.settings.httpsPort;
      if (httpsPort && !d.settings.tls)
        throw std::runtime_error("HTTPS on port " + std::to_string(httpsPort) + " cannot start: " + d.settings.tlsUnusable);
      address = d.settings.address;
      listening = std::make_shared<const Listening>(Router(d.factory, d.settings), d.onRequest, d.onResponse, d.settings);
      d.workers.setMaxThreads(d.settings.maxWorkers);
    }
    // HTTP may be off (port 0) when HTTPS is on.
    if (port < (httpsPort ? 0 : 1) || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
    if (httpsPort < 0 || httpsPort > 65535 || (httpsPort && httpsPort == port))
      throw std::runtime_error("Invalid HTTPS port " + std::to_string(httpsPort));
    std::optional<asio::ip::address> bindTo;  // none: every address
    if (!address.empty()) {
      beast::error_code ec;
      bindTo = asio::ip::make_address(address, ec);
      if (ec) throw std::runtime_error("Invalid listening address \"" + address + "\": " + ec.message());
    }
    std::vector<asio::io_context*> contexts;
    for (auto& t : d.io) contexts.push_back(&t->context);
    auto open = [&](int32_t p) {
      Listeners opened;
      if (p == 0) return opened;
      opened = openListeners(contexts, bindTo, static_cast<unsigned short>(p));
      if (opened.error)
        throw std::runtime_error("Could not bind socket. " + (address.empty() ? std::string() : "Address " + address + ", ") +
                                 "Port " + std::to_string(p) + ": " + opened.error.message());
      return opened;
    };
    Listeners plain = open(port);
    Listeners secure = open(httpsPort);
    std::vector<std::pair<unsigned short, std::vector<ino_t>>> watched;
    if (port) watched.emplace_back(static_cast<unsigned short>(port), plain.inodes);
    if (httpsPort) watched.emplace_back(static_cast<unsigned short>(httpsPort), secure.inodes);
    // Each listener goes to the thread of its context, which accepts on it from now on.
    d.onEachIoThread([&](IoThread& t) {
      const size_t i = static_cast<size_t>(
          std::find_if(d.io.begin(), d.io.end(), [&](const auto& p) { return p.get() == &t; }) - d.io.begin());
      if (i < plain.acceptors.size()) t.acceptor = std::move(plain.acceptors[i]);
      if (i < secure.acceptors.size()) t.tlsAcceptor = std::move(secure.acceptors[i]);
      t.listening = listening;
      d.accept(t, false);
      d.accept(t, true);
    });
    {
      std::lock_guard lock(d.m);
      d.active = true;
    }
    d.startWatch(std::move(watched), bindTo);
    return;
  }
  d.stopWatch();
  d.onEachIoThread([](IoThread& t) {
    t.closeAcceptor();
    for (auto& w : t.sessions)
      if (auto s = w.lock()) s->abort();
    t.sessions.clear();
    t.sessionsAfterCompaction = 0;
    t.listening.reset();
  });
  std::lock_guard lock(d.m);
  d.active = false;
}

}  // namespace duna
