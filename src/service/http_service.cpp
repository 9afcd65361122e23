/*
 * Runs the listener and spreads its connections over a fixed set of I/O threads, one io_context
 * each. Control calls come from outside threads: they take the mutex for settings, and post work
 * to the first I/O thread, waiting for it, to touch the acceptor or the session list. Opening
 * copies the settings into a Listening object that the sessions share, so a later change waits for
 * the next opening. Sessions are held here by weak pointers; they live through their own handlers
 * and worker tasks, and drain watches those pointers expire.
 */
#include "service/http_service.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "service/http_session.h"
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

}  // namespace

struct HttpService::Impl {
  std::mutex m;  // guards the settings below
  ModuleFactory factory;
  HttpServiceSettings settings;
  TextCallback onRequest, onResponse;
  int32_t port = 8080;
  bool active = false;

  // One I/O context per thread; the first also runs the listener. Declared before
  // what uses them, so they go last: their pending handlers hold sessions.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Keep run() from returning while a context has no work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> ioThreads;
  size_t nextContext = 0;

  // Touched on the first I/O thread only, so requests take no lock for them.
  std::shared_ptr<const Listening> listening;
  std::vector<std::weak_ptr<Session>> sessions;
  size_t sessionsAfterCompaction = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  tcp::endpoint peer;  // of the connection being accepted

  WorkerPool workers;  // goes first: its running tasks hold sessions

  asio::io_context& mainContext() { return *contexts.front(); }
  void accept();
  void closeAcceptor() {  // on the listener's I/O thread
    if (!acceptor) return;
    beast::error_code ec;
    acceptor->close(ec);
    acceptor.reset();
  }
  // Must not be called from that I/O thread, which would then wait for itself. An exception thrown
  // by f comes out of done.get() in the caller.
  template <typename F>
  void onIoThread(F&& f) {  // runs f on the listener's I/O thread and waits for it
    std::packaged_task<void()> task(std::forward<F>(f));
    auto done = task.get_future();
    asio::post(mainContext(), [&task] { task(); });
    done.get();
  }
};

void HttpService::Impl::accept() {
  if (!acceptor || !acceptor->is_open()) return;
  // Connections go round the I/O threads.
  auto& ctx = *contexts[nextContext++ % contexts.size()];
  acceptor->async_accept(ctx, peer, [this, &ctx](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or a passing failure: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(mainContext(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    // The next accept overwrites peer, so the session must take its address from it before
    // accept() is called again.
    auto session = std::make_shared<Session>(std::move(socket), peer, workers, listening);
    // Posted so that the session starts on its own context's thread, which may not be the
    // listener's.
    asio::post(ctx, [session] { session->start(); });
    sessions.push_back(session);
    // The threshold grows with the live count, which keeps the sweeps rare: the first comes at 65
    // entries, and if 40 are still alive the next comes at 145.
    if (sessions.size() > 2 * sessionsAfterCompaction + 64) {  // forget connections that ended
      std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
      sessionsAfterCompaction = sessions.size();
    }
    accept();
  });
}

HttpService::HttpService(int ioThreads) : impl_(std::make_unique<Impl>()) {
  raiseOpenFileLimit();
  if (ioThreads <= 0) ioThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < ioThreads; ++i) {
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.emplace_back(impl_->contexts.back()->get_executor());
  }
  for (auto& ctx : impl_->contexts) {
    impl_->ioThreads.emplace_back([c = ctx.get()] {
      pthread_setname_np(pthread_self(), "duna-io");
      // A failure that escapes a connection's handler ends that connection (its
      // handler, which held it, is gone); the thread goes on with the others.
      while (true) {
        try {
          // Returns once the context is stopped; after an exception the loop calls it again, which
          // needs no restart().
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

HttpService::~HttpService() {
  try {
    // Closing waits on the first I/O thread, so it must come before the contexts are stopped;
    // nothing may be thrown out of a destructor.
    setActive(false);
  } catch (...) {
  }
  for (auto& g : impl_->guards) g.reset();
  for (auto& c : impl_->contexts) c->stop();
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

// The service still counts as active during the wait; setActive(false) at the end then cuts the
// sessions that outlived the grace.
bool HttpService::drain(std::chrono::milliseconds grace) {
  Impl& d = *impl_;
  if (!active()) return true;
  d.onIoThread([&] {
    d.closeAcceptor();
    for (auto& w : d.sessions)
      if (auto s = w.lock()) s->abortIfReading();
  });
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool answered = false;
  for (;;) {
    // A session leaves the list once its last handler or worker task has let go of it, so an empty
    // list means that no connection is left.
    d.onIoThread([&] {
      std::erase_if(d.sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
      answered = d.sessions.empty();
    });
    if (answered || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  setActive(false);
  return answered;
}

void HttpService::setActive(bool on) {
  Impl& d = *impl_;
  if (on == active()) return;
  if (on) {
    int32_t port;
    std::string address;
    std::shared_ptr<const Listening> listening;
    {
      std::lock_guard lock(d.m);
      port = d.port;
      address = d.settings.address;
      // Built under the lock so that factory, callbacks and settings belong together; sessions of
      // an earlier opening keep the object they started with.
      listening = std::make_shared<const Listening>(Router(d.factory, d.settings), d.onRequest, d.onResponse, d.settings);
      d.workers.setMaxThreads(d.settings.maxWorkers);
    }
    // Checked here because the casts to unsigned short below would wrap a larger number: 65616
    // would become port 80.
    if (port < 1 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
    std::optional<asio::ip::address> bindTo;  // none: every address
    if (!address.empty()) {
      beast::error_code ec;
      bindTo = asio::ip::make_address(address, ec);
      if (ec) throw std::runtime_error("Invalid listening address \"" + address + "\": " + ec.message());
    }
    std::string failure;
    d.onIoThread([&] {
      beast::error_code ec;
      auto acc = std::make_unique<tcp::acceptor>(d.mainContext());
      auto open = [&](tcp protocol) {
        ec.clear();
        acc->open(protocol, ec);
        if (ec) return;
        // One IPv6 socket then takes IPv4 clients too, as mapped addresses.
        if (protocol == tcp::v6()) acc->set_option(asio::ip::v6_only(false), ec);
        acc->set_option(asio::socket_base::reuse_address(true), ec);
        acc->bind(bindTo ? tcp::endpoint(*bindTo, static_cast<unsigned short>(port))
                         : tcp::endpoint(protocol, static_cast<unsigned short>(port)),
                  ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      };
      open(bindTo && bindTo->is_v4() ? tcp::v4() : tcp::v6());
      // A host without IPv6 gets an IPv4 socket instead; a given address is never swapped for
      // another family.
      if (!bindTo && ec == asio::error::address_family_not_supported) {
        acc = std::make_unique<tcp::acceptor>(d.mainContext());
        open(tcp::v4());
      }
      if (ec) {
        failure = "Could not bind socket. " + (address.empty() ? std::string() : "Address " + address + ", ") + "Port " +
                  std::to_string(port) + ": " + ec.message();
        return;
      }
      d.acceptor = std::move(acc);
      d.listening = listening;
      d.accept();
    });
    if (!failure.empty()) throw std::runtime_error(failure);
    std::lock_guard lock(d.m);
    d.active = true;
    return;
  }
  d.onIoThread([&] {
    d.closeAcceptor();
    // abort just shuts the socket down; the session then ends on its own thread, holding its own
    // reference to listening.
    for (auto& w : d.sessions)
      if (auto s = w.lock()) s->abort();
    d.sessions.clear();
    d.sessionsAfterCompaction = 0;
    d.listening.reset();
  });
  std::lock_guard lock(d.m);
  d.active = false;
}

}  // namespace duna
