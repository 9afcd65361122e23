#pragma once
#include <QSystemTrayIcon>
#include <QTimer>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "host/balloon.h"
#include "base/ini_file.h"
#include "host/server_host.h"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace duna {

// Hands work from any thread to the thread of a target object (the window, the
// application), in the order of arrival, for as long as the target lives. Copies share
// one target, cleared on its way out (or sooner by detach()).
class MainThreadRelay {
 public:
  explicit MainThreadRelay(QObject* target);
  void post(std::function<void()> work) const;
  void detach() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The main window: the service's switch, port box, status, log view and tray icon.
class TFrmPrincipal : public QWidget {
  Q_OBJECT

 public:
  // Creating the window runs FormCreate, which starts the service. The configuration
  // file is the one beside the executable unless another is given.
  explicit TFrmPrincipal(std::filesystem::path configFile = iniPath(), QWidget* parent = nullptr);
  ~TFrmPrincipal() override;

  // Components.
  QLabel* Image1 = nullptr;
  QFrame* Panel1 = nullptr;
  QLabel* lblStatus = nullptr;
  QPushButton* btnStartStop = nullptr;
  QLineEdit* EditPort = nullptr;
  QCheckBox* cbxLog = nullptr;
  QPushButton* Button1 = nullptr;
  QWidget* Panel2 = nullptr;
  QLabel* lblRequest = nullptr;
  QPlainTextEdit* mmResquest = nullptr;
  QLabel* lblResponse = nullptr;
  QPlainTextEdit* mmResponse = nullptr;
  QLabel* lblImpressao = nullptr;  // printing problems found at start; hidden while there is none
  // The kitchen screens of [TELAS] with their pages' paths; hidden when there is none
  // and while the log view shows.
  QLabel* lblTelas = nullptr;
  ServerHost PoolerRDW;
  QSystemTrayIcon* Tray = nullptr;
  std::vector<QIcon> IMGL;
  QMenu* Pop1 = nullptr;
  QAction* Abir1 = nullptr;
  QAction* Sair1 = nullptr;

  // Event handlers.
  void FormCreate();
  void btnStartStopClick();
  void EditPortEnter();
  void EditPortExit();
  void ApplicationEvents1Idle();
  void cbxLogClick();
  void PoolerRDWLastRequest(const QString& text);
  void PoolerRDWLastResponse(const QString& text);
  void Button1Click();
  void FormHide();
  void TrayStartup();
  void TrayDblClick();
  void Abir1Click();
  void Sair1Click();

  // Shows a balloon on the tray icon, replacing one that is showing. Main thread only;
  // other threads go through showBalloon().
  void showTrayBalloon(const QString& title, const QString& text, BalloonIcon icon, int timeoutMs);

  // A printing problem found at start: shown in the box at the foot of the log area
  // (problems add up; the log view keeps its size and covers it while shown), in the
  // status' and the tray's tooltips and as a balloon. Main thread only; printingProblemSink() hands them over from any
  // thread, for as long as the window lives.
  void showPrintingProblem(const QString& problem);
  std::function<void(const std::string&)> printingProblemSink();

  // The port box's rule: the text as an integer, 8080 when it is not one.
  static int32_t portOrDefault(const QString& text);
  // The strict rule: throws "'<text>' is not a valid integer value".
  static int32_t strictPort(const QString& text);

 signals:
  // The window was closed: the service is stopped and the program should end.
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildComponents();
  void showPrintingBox();
  void hideToTray();
  void showAndRestore();
  // Appends one block per text: asterisks, the time, the text.
  void appendLog(QPlainTextEdit* box, const QStringList& texts);
  void flushLog();
  void showScreens();
  void reportError(const QString& message);
  void trayActivated(QSystemTrayIcon::ActivationReason reason);

  int32_t iPortaAntes = 8080;
  std::optional<IniFile> ini;
  std::filesystem::path sArqIni;

  std::filesystem::path configFile_;
  MainThreadRelay relay_;
  // The notifications' texts on their way to the log view, shared with the service's
  // threads (which may outlive this object's members while the service stops).
  struct LogQueue {
    std::atomic<bool> shown{false};  // cbxLog is checked
    std::mutex mutex;
    QStringList requests, responses;
    bool flushPosted = false;  // a flushLog() call is queued and has not taken them yet
  };
  std::shared_ptr<LogQueue> logQueue_ = std::make_shared<LogQueue>();
  bool inPortBox_ = false;
  bool quitting_ = false;  // "&Sair" chosen: the close that follows ends the program
  std::optional<bool> shownActive_;  // the service state the status display shows
  int32_t shownForeign_ = 0;          // and the port found shared with another program
  QTimer leftClickTimer_;            // a left click opens the menu unless a double click follows
};

}  // namespace duna
