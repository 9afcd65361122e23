#include <pthread.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <exception>
#include <thread>

#include "host/dtm_srv_rdw.h"
#include "host/frm_principal.h"
#include "host/server_host.h"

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
  // Without a display (a server started as a system service) Qt falls back to its
  // offscreen platform instead of aborting; the program then runs without window.
  setenv("QT_QPA_PLATFORM", "xcb;offscreen", 0);
  QuitOnSignals quitOnSignals;  // before any thread starts, so all of them inherit the mask

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("SrvDunaPedido"));
  QApplication::setQuitOnLastWindowClosed(false);  // a message box closing must not end the program
  quitOnSignals.start();

  // The application-wide service data module (dtmSrvRDW); requests get modules of their own.
  duna::TdtmSrvRDW::appWide();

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
    int rc = app.exec();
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
  int rc = app.exec();
  endWithinGrace();
  return rc;
}
