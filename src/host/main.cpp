#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/app_paths.h"
#include "base/stopping.h"
#include "host/command_line.h"
#include "db/attachment_pool.h"
#include "db/connection.h"
#include "host/dtm_srv_rdw.h"
#include "host/frm_principal.h"
#include "host/printer_start_report.h"
#include "host/server_host.h"
#include "host/service_manager.h"

namespace {

// SIGTERM and SIGINT end the event loop, so the program ends the way "&Sair" ends it;
// a second one while it ends ends it at once. The signals are blocked in every thread
// and taken by one thread of our own.
class QuitOnSignals {
 public:
  QuitOnSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGUSR1);  // wakes the thread when the program ends by itself
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // After the application exists: the quit is handed to its thread.
  void start() {
    toMainThread_.emplace(QCoreApplication::instance());
    thread_ = std::thread([this] {
      bool ending = false;
      for (;;) {
        int sig = 0;
        sigwait(&set_, &sig);
        if (sig == SIGUSR1) return;
        if (ending) std::_Exit(128 + sig);  // the operator insists: no more waiting
        ending = true;
        duna::markProgramEnding();  // requests being answered start nothing new from now
        // exit(), not quit(): quit() asks the windows first, and the window's close
        // (anything but "&Sair") hides it to the tray instead, so the stop was lost.
        toMainThread_->post([] { QCoreApplication::exit(0); });
      }
    });
  }
  ~QuitOnSignals() {
    if (!thread_.joinable()) return;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  sigset_t set_;
  std::optional<duna::MainThreadRelay> toMainThread_;
  std::thread thread_;
};

// True when an X server answers at DISPLAY, so that the window can be shown.
bool displayAnswers() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

// A service started outside a login session has no XDG_RUNTIME_DIR: Qt then warns on
// stderr and uses <temp>/runtime-<user>. That folder is set here instead, made private
// as Qt wants it, so the journal gets no warning; a folder Qt would refuse is left to Qt.
void ensureRuntimeDir() {
  const char* set = std::getenv("XDG_RUNTIME_DIR");
  if (set && *set) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const passwd* user = ::getpwuid(::geteuid());
  dir += "/runtime-" + (user ? std::string(user->pw_name) : std::to_string(::geteuid()));
  ::mkdir(dir.c_str(), 0700);  // already there: checked below
  struct stat info {};
  if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 0777) == 0700)
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

// Once the event loop has ended, requests being answered have the grace of
// ServerHost::shutdownGrace to finish; the rest of the ending (closing the database
// attachments) has kEndMargin more.
constexpr std::chrono::seconds kEndMargin{5};
// The exit status of an ending that had to abandon something (a request still running
// after the grace, or the ending itself not done in time): the service manager then
// tells it from a clean stop (status 0).
constexpr int kAbandonedStatus = 3;

// Ends the process should the orderly ending not be done in time (a request or a
// detach waiting on a database that does not answer).
class EndDeadline {
 public:
  explicit EndDeadline(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(m_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          std::fprintf(stderr, "SrvDunaPedido: still ending %d s after the stop; ending without the rest\n",
                       static_cast<int>(limit.count()));
          std::fflush(stderr);
          std::_Exit(kAbandonedStatus);
        }) {}
  ~EndDeadline() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The ending after the event loop, in order: the listener stops and the requests being
// answered finish (within the grace), the service's threads end, then the database:
// the application-wide connection, the attachments the pool keeps (and its reaper),
// the client library itself. `drainService` waits for the requests (false: some are
// still running after the grace: they are abandoned, the process ends as it is, since
// nothing can be closed under a thread that is still inside the client library, with
// kAbandonedStatus); `closeService` destroys the service and joins its threads.
void endInOrder(const std::function<bool(std::chrono::milliseconds)>& drainService,
                const std::function<void()>& closeService) {
  duna::markProgramEnding();
  const std::chrono::seconds grace = duna::ServerHost::shutdownGrace(duna::iniPath());
  // The service manager waits for the grace and the rest of the ending.
  duna::notifyServiceManager("EXTEND_TIMEOUT_USEC=" +
                             std::to_string(std::chrono::microseconds(grace + 2 * kEndMargin).count()));
  EndDeadline deadline(grace + kEndMargin);
  if (!drainService(grace)) {
    std::fprintf(stderr, "SrvDunaPedido: requests still running %d s after the stop; ending without them\n",
                 static_cast<int>(grace.count()));
    std::fflush(stderr);
    std::_Exit(kAbandonedStatus);
  }
  closeService();
  duna::TdtmSrvRDW::closeAppConnection();
  duna::db::AttachmentPool::instance().shutdown();
  duna::db::shutdownClientLibrary(kEndMargin);
}

}  // namespace

// Fixed malloc thresholds. With glibc's adaptive ones, the first large reply freed
// raises the trim threshold to as much as 64 MB, and each worker thread's arena then
// keeps the free memory at its top (tens of MB each) for good: malloc_trim gives back
// free blocks inside an arena but never a thread arena's top. Blocks of 4 MB and more
// (large replies) are mapped on their own and unmapped when freed; an arena gives back
// what is free at its top beyond 8 MB.
static void fixMallocThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

int main(int argc, char** argv) {
  fixMallocThresholds();
  if (auto status = duna::runCommandLine(argc, argv)) return *status;
  duna::keepRunningOnHangUp();
  // Without a display (a server started as a system service) the program runs without
  // window on Qt's offscreen platform. It is chosen here, before Qt tries the display
  // and fills the journal with its own warnings; when a display answers, Qt still falls
  // back to offscreen should its platform fail to start after all.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!platform || !*platform) setenv("QT_QPA_PLATFORM", displayAnswers() ? "xcb;offscreen" : "offscreen", 1);
  ensureRuntimeDir();
  QuitOnSignals quitOnSignals;  // before any thread starts, so all of them inherit the mask

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("SrvDunaPedido"));
  QApplication::setQuitOnLastWindowClosed(false);  // a message box closing must not end the program
  quitOnSignals.start();

  // The application-wide service data module (dtmSrvRDW); requests get modules of their own.
  duna::TdtmSrvRDW::appWide();
  duna::reportStartupFindings(duna::iniPath());

  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    auto host = std::make_unique<duna::ServerHost>();
    try {
      host->start(duna::ServerHost::loadPort());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      host.reset();
      endInOrder([](std::chrono::milliseconds) { return true; }, [] {});
      return 1;
    }
    std::fprintf(stderr, "SrvDunaPedido: no display, running without window on port %d\n",
                 static_cast<int>(host->service().port()));
    if (host->httpsPort() > 0)
      std::fprintf(stderr, "SrvDunaPedido: HTTPS on port %d, certificate SHA-256 %s\n", static_cast<int>(host->httpsPort()),
                   host->httpsFingerprint().c_str());
    const duna::PrinterStartReport printerReport(duna::iniPath());
    duna::notifyServiceManager("READY=1");
    int rc = app.exec();
    duna::notifyServiceManager("STOPPING=1");
    endInOrder([&](std::chrono::milliseconds grace) { return host->drain(grace); }, [&] { host.reset(); });
    return rc;
  }

  auto FrmPrincipal = std::make_unique<duna::TFrmPrincipal>();
  QObject::connect(FrmPrincipal.get(), &duna::TFrmPrincipal::closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  if (QSystemTrayIcon::isSystemTrayAvailable())
    FrmPrincipal->TrayStartup();
  else
    FrmPrincipal->show();  // no tray to live in: the window stays where the operator sees it
  const duna::PrinterStartReport printerReport(duna::iniPath(), FrmPrincipal->printingProblemSink());
  int rc = app.exec();
  endInOrder([&](std::chrono::milliseconds grace) { return FrmPrincipal->PoolerRDW.drain(grace); },
             [&] { FrmPrincipal.reset(); });
  return rc;
}
