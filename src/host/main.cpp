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
#include <exception>
#include <string>
#include <thread>

#include "base/app_paths.h"
#include "host/command_line.h"
#include "host/dtm_srv_rdw.h"
#include "host/frm_principal.h"
#include "host/printer_start_report.h"
#include "host/server_host.h"
#include "host/service_manager.h"

namespace {

// SIGTERM and SIGINT end the event loop, so the program ends the way "&Sair" ends it.
// The signals are blocked in every thread and taken by one thread of our own.
class QuitOnSignals {
 public:
  QuitOnSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGUSR1);  // wakes the thread when the program ends by itself
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void start() {
    thread_ = std::thread([this] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (sig != SIGUSR1)
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); },
                                  Qt::QueuedConnection);
    });
  }
  ~QuitOnSignals() {
    if (!thread_.joinable()) return;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  sigset_t set_;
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

// Once the event loop has ended, the program has this long to close: requests still
// waiting on the database or a printer are then abandoned and the process ends.
constexpr std::chrono::seconds kShutdownGrace{10};

void endWithinGrace() {
  std::thread([] {
    std::this_thread::sleep_for(kShutdownGrace);
    std::fprintf(stderr, "SrvDunaPedido: requests still running %d s after the stop; ending without them\n",
                 static_cast<int>(kShutdownGrace.count()));
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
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
    duna::ServerHost host;
    try {
      host.start(duna::ServerHost::loadPort());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    std::fprintf(stderr, "SrvDunaPedido: no display, running without window on port %d\n",
                 static_cast<int>(host.service().port()));
    const duna::PrinterStartReport printerReport;
    duna::notifyServiceManager("READY=1");
    int rc = app.exec();
    duna::notifyServiceManager("STOPPING=1");
    endWithinGrace();
    host.stop();
    return rc;
  }

  duna::TFrmPrincipal FrmPrincipal;
  QObject::connect(&FrmPrincipal, &duna::TFrmPrincipal::closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  if (QSystemTrayIcon::isSystemTrayAvailable())
    FrmPrincipal.TrayStartup();
  else
    FrmPrincipal.show();  // no tray to live in: the window stays where the operator sees it
  const duna::PrinterStartReport printerReport;
  int rc = app.exec();
  endWithinGrace();
  return rc;
}
