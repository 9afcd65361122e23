#include "host/frm_principal.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFocusEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "host/pictures.h"
#include "screens/screen_page.h"
#include "screens/screen_settings.h"

namespace duna {

// ---- MainThreadRelay -------------------------------------------------------------

namespace {

// Qt's event queue hands a call over under Qt's own locks, which ThreadSanitizer does
// not see (Qt is not built with it): the hand-over is told to it here, so that the call
// and its event, made on one thread and run and freed on the other, are not taken for
// a race. Nothing without ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
void handedOver(void* p) { __tsan_release(p); }
void takenOver(void* p) { __tsan_acquire(p); }
#else
void handedOver(void*) {}
void takenOver(void*) {}
#endif

QEvent::Type relayedCallType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class RelayedCall : public QEvent {
 public:
  explicit RelayedCall(std::function<void()> work) : QEvent(relayedCallType()), work_(std::move(work)) {
    handedOver(this);
  }
  ~RelayedCall() override { takenOver(this); }  // also when dropped without running
  void run() {
    takenOver(this);
    work_();
  }

 private:
  std::function<void()> work_;
};

// Runs the relayed calls; a child of the target, so it lives on the target's thread
// and goes with it, dropping the calls that did not run.
class RelayReceiver : public QObject {
 public:
  explicit RelayReceiver(QObject* parent) : QObject(parent) {}
  bool event(QEvent* e) override {
    takenOver(e);  // before its type is read
    if (e->type() != relayedCallType()) return QObject::event(e);
    static_cast<RelayedCall*>(e)->run();
    return true;
  }
};

}  // namespace

struct MainThreadRelay::State {
  std::mutex mutex;
  QObject* target = nullptr;
};

MainThreadRelay::MainThreadRelay(QObject* target) : state_(std::make_shared<State>()) {
  auto* receiver = new RelayReceiver(target);
  state_->target = receiver;
  // Once it is gone, work posted later is dropped.
  QObject::connect(receiver, &QObject::destroyed, [state = std::weak_ptr<State>(state_)] {
    if (auto s = state.lock()) {
      std::lock_guard lock(s->mutex);
      s->target = nullptr;
    }
  });
}

void MainThreadRelay::post(std::function<void()> work) const {
  // Posting under the lock: the target cannot be destroyed in between, and events
  // posted to it are dropped with it if it goes before they run.
  std::lock_guard lock(state_->mutex);
  if (state_->target) QCoreApplication::postEvent(state_->target, new RelayedCall(std::move(work)));
}

void MainThreadRelay::detach() const {
  std::lock_guard lock(state_->mutex);
  state_->target = nullptr;
}

// ---- TFrmPrincipal ---------------------------------------------------------------

namespace {

const QString kCaption = QStringLiteral("SrvDunaPedido");
const QString kDesignedHint = QStringLiteral("Servidor Mobile");
const QString kOnLine = QStringLiteral("Servidor On-Line");
// Another program listens on our port too and takes part of the connections.
const QString kPortShared = QStringLiteral("Porta %1 dividida com outro programa");
const QString kOffLine = QStringLiteral("Servidor Off-Line");
const QString kStart = QStringLiteral("Iniciar Servidor");
const QString kStop = QStringLiteral("Parar Servidor");
constexpr int32_t kDefaultPort = 8080;
constexpr int kClientWidth = 494;
constexpr int kClientHeight = 417;
// The printing problems' box at the foot of the log area.
constexpr int kProblemHeight = 48;
const QString kPrintingProblemTitle = QStringLiteral("Problema na impressão");

// The standard colours of the form's fonts.
const QColor kGreen(0, 128, 0);
const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);

void setTextColour(QWidget* w, QPalette::ColorRole role, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Active, role, c);
  pal.setColor(QPalette::Inactive, role, c);
  w->setPalette(pal);
}

QFont boldFont(const QFont& base) {
  QFont f = base;
  f.setBold(true);
  return f;
}

QString displayLines(const std::string& utf8) {
  QString s = QString::fromUtf8(utf8);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return s;
}

}  // namespace

int32_t TFrmPrincipal::portOrDefault(const QString& text) {
  return parseIniInteger(text.toStdString()).value_or(kDefaultPort);
}

int32_t TFrmPrincipal::strictPort(const QString& text) {
  auto v = parseIniInteger(text.toStdString());
  if (!v) throw std::invalid_argument("'" + text.toStdString() + "' is not a valid integer value");
  return *v;
}

TFrmPrincipal::TFrmPrincipal(std::filesystem::path configFile, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      PoolerRDW(configFile),
      configFile_(std::move(configFile)),
      relay_(this) {
  setObjectName(QStringLiteral("FrmPrincipal"));
  buildComponents();
  FormCreate();
}

TFrmPrincipal::~TFrmPrincipal() {
  setBalloonSink({});
  relay_.detach();
  try {
    if (PoolerRDW.service().active()) PoolerRDW.stop();
  } catch (...) {
  }
}

void TFrmPrincipal::buildComponents() {
  QFont tahoma(QStringLiteral("Tahoma"));
  tahoma.setPointSize(8);
  setFont(tahoma);
  setFixedSize(kClientWidth, kClientHeight);
  setWindowIcon(pictures::appIcon());
  setWindowTitle(QStringLiteral("FrmPrincipal"));
  IMGL = pictures::imageList();

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(rect());
  Image1->setPixmap(pictures::background(size()));

  // Bottom panel with the controls.
  const int margin = 4;
  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(margin, kClientHeight - 68 - margin, kClientWidth - 2 * margin, 68);
  Panel1->setFrameShape(QFrame::StyledPanel);
  Panel1->setFrameShadow(QFrame::Raised);
  Panel1->setAutoFillBackground(true);
  {
    QPalette pal = Panel1->palette();
    pal.setColor(QPalette::Window, QColor(238, 241, 245));
    Panel1->setPalette(pal);
  }
  const int pw = Panel1->width();

  lblStatus = new QLabel(kOffLine, Panel1);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  lblStatus->setGeometry(2, 3, pw - 4, 24);
  lblStatus->setAlignment(Qt::AlignCenter);
  QFont statusFont(QStringLiteral("Tahoma"));
  statusFont.setPixelSize(19);
  statusFont.setBold(true);
  lblStatus->setFont(statusFont);

  const int row = 34;
  btnStartStop = new QPushButton(kStart, Panel1);
  btnStartStop->setObjectName(QStringLiteral("btnStartStop"));
  btnStartStop->setGeometry(8, row, 150, 25);
  btnStartStop->setFont(boldFont(tahoma));
  btnStartStop->setIcon(IMGL[pictures::imgPower]);
  btnStartStop->setIconSize(QSize(16, 16));
  setTextColour(btnStartStop, QPalette::ButtonText, kGreen);

  EditPort = new QLineEdit(QStringLiteral("8080"), Panel1);
  EditPort->setObjectName(QStringLiteral("EditPort"));
  EditPort->setGeometry(166, row + 1, 100, 23);
  EditPort->setFont(boldFont(tahoma));
  EditPort->setAlignment(Qt::AlignCenter);
  EditPort->setToolTip(QStringLiteral("Porta"));
  EditPort->installEventFilter(this);

  cbxLog = new QCheckBox(QStringLiteral("Visualizar Log"), Panel1);
  cbxLog->setObjectName(QStringLiteral("cbxLog"));
  cbxLog->setGeometry(276, row + 2, 100, 21);
  cbxLog->setChecked(false);

  Button1 = new QPushButton(QStringLiteral("&Minimizar"), Panel1);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(pw - 8 - 100, row, 100, 25);
  Button1->setFont(boldFont(tahoma));
  Button1->setIcon(IMGL[pictures::imgMinimise]);
  Button1->setIconSize(QSize(16, 16));
  setTextColour(Button1, QPalette::ButtonText, kBlue);

  // The log view above the panel; transparent so the picture shows while it is hidden.
  Panel2 = new QWidget(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setGeometry(margin, margin, kClientWidth - 2 * margin, Panel1->y() - 2 * margin);
  const int lw = Panel2->width();
  auto heading = [&](const QString& text, const char* name, int y) {
    auto* l = new QLabel(text, Panel2);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(2, y, lw - 4, 16);
    l->setFont(boldFont(tahoma));
    setTextColour(l, QPalette::WindowText, Qt::white);
    l->hide();
    return l;
  };
  auto memo = [&](const char* name, int y, int h) {
    auto* m = new QPlainTextEdit(Panel2);
    m->setObjectName(QString::fromLatin1(name));
    m->setGeometry(0, y, lw, h);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    m->setReadOnly(true);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->hide();
    return m;
  };
  lblRequest = heading(QStringLiteral("Request"), "lblRequest", 0);
  mmResquest = memo("mmResquest", 17, 100);
  lblResponse = heading(QStringLiteral("Response"), "lblResponse", 121);
  mmResponse = memo("mmResponse", 138, 200);
  lblImpressao = new QLabel(Panel2);
  lblImpressao->setObjectName(QStringLiteral("lblImpressao"));
  lblImpressao->setGeometry(0, Panel2->height() - kProblemHeight, lw, kProblemHeight);
  lblImpressao->setWordWrap(true);
  lblImpressao->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  lblImpressao->setFont(boldFont(tahoma));
  lblImpressao->setAutoFillBackground(true);
  lblImpressao->setMargin(3);
  {
    QPalette pal = lblImpressao->palette();
    pal.setColor(QPalette::Window, QColor(255, 235, 235));
    lblImpressao->setPalette(pal);
  }
  setTextColour(lblImpressao, QPalette::WindowText, kRed);
  lblImpressao->hide();

  lblTelas = new QLabel(this);
  lblTelas->setObjectName(QStringLiteral("lblTelas"));
  lblTelas->setGeometry(margin, margin, kClientWidth - 2 * margin, 64);
  lblTelas->setWordWrap(true);
  lblTelas->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblTelas->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblTelas->setMargin(4);
  lblTelas->setFont(boldFont(tahoma));
  lblTelas->setAutoFillBackground(true);
  {
    QPalette pal = lblTelas->palette();
    pal.setColor(QPalette::Window, QColor(238, 241, 245));
    lblTelas->setPalette(pal);
  }
  lblTelas->hide();

  // Tray icon and its menu.
  Pop1 = new QMenu(this);
  Pop1->setObjectName(QStringLiteral("Pop1"));
  Abir1 = Pop1->addAction(IMGL[pictures::imgOpen], QStringLiteral("&Abrir Servidor"));
  Abir1->setObjectName(QStringLiteral("Abir1"));
  Sair1 = Pop1->addAction(IMGL[pictures::imgExit], QStringLiteral("&Sair"));
  Sair1->setObjectName(QStringLiteral("Sair1"));

  Tray = new QSystemTrayIcon(pictures::appIcon(), this);
  Tray->setObjectName(QStringLiteral("Tray"));
  Tray->setToolTip(kDesignedHint);
  Tray->setContextMenu(Pop1);
  Tray->show();

  leftClickTimer_.setSingleShot(true);
  leftClickTimer_.setInterval(QApplication::styleHints()->mouseDoubleClickInterval());

  connect(btnStartStop, &QPushButton::clicked, this, &TFrmPrincipal::btnStartStopClick);
  connect(cbxLog, &QCheckBox::toggled, this, &TFrmPrincipal::cbxLogClick);
  connect(Button1, &QPushButton::clicked, this, &TFrmPrincipal::Button1Click);
  connect(Abir1, &QAction::triggered, this, &TFrmPrincipal::Abir1Click);
  connect(Sair1, &QAction::triggered, this, &TFrmPrincipal::Sair1Click);
  connect(Tray, &QSystemTrayIcon::activated, this, &TFrmPrincipal::trayActivated);
  connect(&leftClickTimer_, &QTimer::timeout, this, [this] { Pop1->popup(QCursor::pos()); });
  // The idle notification: the event loop is about to wait for more events.
  connect(QAbstractEventDispatcher::instance(thread()), &QAbstractEventDispatcher::aboutToBlock, this,
          &TFrmPrincipal::ApplicationEvents1Idle);

  // The service's notifications come on its I/O and worker threads, many at once under
  // load: while the log view is shown they are gathered in order and handed over in
  // batches, one queued call for all that came while one was pending; while it is
  // hidden they are dropped where they are raised.
  auto feed = [relay = relay_, q = logQueue_, this](bool request, const std::string& text) {
    if (!q->shown.load(std::memory_order_relaxed)) return;
    QString t = displayLines(text);
    bool post;
    {
      std::lock_guard lock(q->mutex);
      (request ? q->requests : q->responses).push_back(std::move(t));
      post = !q->flushPosted;
      q->flushPosted = true;
    }
    if (post) relay.post([this] { flushLog(); });
  };
  // The status line shows a listener of another program on the port as soon as it is found.
  PoolerRDW.setOnForeignListener([relay = relay_, this](int32_t) { relay.post([this] { ApplicationEvents1Idle(); }); });
  PoolerRDW.service().setOnLastRequest([feed](const std::string& text) { feed(true, text); });
  PoolerRDW.service().setOnLastResponse([feed](const std::string& text) { feed(false, text); });
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    setBalloonSink([relay = relay_, this](const std::string& title, const std::string& text, BalloonIcon icon,
                                          int timeoutMs) {
      relay.post([this, t = QString::fromUtf8(title), m = QString::fromUtf8(text), icon, timeoutMs] {
        showTrayBalloon(t, m, icon, timeoutMs);
      });
    });
  }

  // Centred on the desktop.
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
}

void TFrmPrincipal::FormCreate() {
  // The module class of the requests (TdtmSrvRDW) is set by ServerHost itself.
  sArqIni = configFile_;
  try {
    ini.emplace(sArqIni);
    EditPort->setText(QString::number(ini->readInteger("SERVER", "Porta", kDefaultPort)));
  } catch (...) {
    ini.reset();
    throw;
  }
  ini.reset();
  setWindowTitle(kCaption);
  Tray->setToolTip(windowTitle());
  btnStartStop->click();
}

void TFrmPrincipal::btnStartStopClick() {
  try {
    HttpService& svc = PoolerRDW.service();
    if (!svc.active()) svc.setPort(strictPort(EditPort->text()));
    svc.setActive(!svc.active());
  } catch (const std::exception& e) {
    reportError(QString::fromUtf8(e.what()));
  }
}

void TFrmPrincipal::EditPortEnter() { iPortaAntes = portOrDefault(EditPort->text()); }

void TFrmPrincipal::EditPortExit() {
  if (portOrDefault(EditPort->text()) == iPortaAntes) return;
  sArqIni = configFile_;
  try {
    ini.emplace(sArqIni);
    ini->writeInteger("SERVER", "Porta", portOrDefault(EditPort->text()));
  } catch (const std::exception& e) {
    ini.reset();
    reportError(QString::fromUtf8(e.what()));
    return;
  }
  ini.reset();
}

void TFrmPrincipal::ApplicationEvents1Idle() {
  const bool on = PoolerRDW.service().active();
  const int32_t foreign = on ? PoolerRDW.service().foreignListenerPort() : 0;
  if (shownActive_ == on && shownForeign_ == foreign) return;  // nothing changed since the last refresh
  shownActive_ = on;
  shownForeign_ = foreign;
  lblStatus->setText(foreign ? kPortShared.arg(foreign) : on ? kOnLine : kOffLine);
  setTextColour(lblStatus, QPalette::WindowText, on && !foreign ? kGreen : kRed);
  btnStartStop->setText(on ? kStop : kStart);
  setTextColour(btnStartStop, QPalette::ButtonText, on ? kRed : kGreen);
  EditPort->setEnabled(!on);
  showScreens();
}

void TFrmPrincipal::showScreens() {
  const auto settings = screens::readScreenSettings(IniFile(configFile_));
  QStringList names;
  for (const auto& sc : settings.screens)
    names << QString::fromStdString(sc.name) + QStringLiteral(" (") +
                 QString::fromStdString(screens::screenPagePath(sc.name)) + QStringLiteral(")");
  QString text = names.isEmpty() ? QString() : QStringLiteral("Telas da cozinha: ") + names.join(QStringLiteral(", "));
  // The fingerprint a handheld or tablet is told to trust (selectable, to be copied).
  const std::string fingerprint = PoolerRDW.httpsFingerprint();
  if (PoolerRDW.httpsPort() > 0)
    text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + QStringLiteral("HTTPS na porta ") +
            QString::number(PoolerRDW.httpsPort()) + QStringLiteral(", certificado SHA-256: ") +
            (fingerprint.empty() ? QStringLiteral("inutilizável (veja srvdunapedido --check)") : QString::fromStdString(fingerprint));
  lblTelas->setText(text);
  lblTelas->resize(lblTelas->width(), lblTelas->heightForWidth(lblTelas->width()));  // as tall as its lines
  lblTelas->setVisible(!text.isEmpty() && !cbxLog->isChecked());
}

void TFrmPrincipal::cbxLogClick() {
  const bool show = cbxLog->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(mmResponse), static_cast<QWidget*>(lblResponse),
                     static_cast<QWidget*>(mmResquest), static_cast<QWidget*>(lblRequest)})
    w->setVisible(show);
  showScreens();
  showPrintingBox();
  logQueue_->shown.store(show, std::memory_order_relaxed);
  mmResquest->clear();
  mmResponse->clear();
}

void TFrmPrincipal::appendLog(QPlainTextEdit* box, const QStringList& texts) {
  if (!cbxLog->isChecked() || texts.isEmpty()) return;
  const QString stars(48, QLatin1Char('*'));
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy hh:mm:ss:zzz"));
  QString blocks;
  for (const QString& t : texts) {
    if (!blocks.isEmpty()) blocks += QLatin1Char('\n');
    blocks += stars;
    blocks += QLatin1Char('\n');
    blocks += stamp;
    blocks += QLatin1Char('\n');
    blocks += t;
  }
  box->appendPlainText(blocks);  // one paragraph per line, as line by line
}

void TFrmPrincipal::flushLog() {
  QStringList requests, responses;
  {
    std::lock_guard lock(logQueue_->mutex);
    requests.swap(logQueue_->requests);
    responses.swap(logQueue_->responses);
    logQueue_->flushPosted = false;
  }
  appendLog(mmResquest, requests);
  appendLog(mmResponse, responses);
}

void TFrmPrincipal::PoolerRDWLastRequest(const QString& text) { appendLog(mmResquest, {text}); }

void TFrmPrincipal::PoolerRDWLastResponse(const QString& text) { appendLog(mmResponse, {text}); }

void TFrmPrincipal::Button1Click() { hideToTray(); }

void TFrmPrincipal::FormHide() { hideToTray(); }

void TFrmPrincipal::TrayStartup() { hideToTray(); }

void TFrmPrincipal::TrayDblClick() { showAndRestore(); }

void TFrmPrincipal::Abir1Click() { showAndRestore(); }

void TFrmPrincipal::Sair1Click() {
  quitting_ = true;
  close();
}

void TFrmPrincipal::hideToTray() {
  // Without a tray the window would be lost: it is only minimised then.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    if (!isMinimized()) showMinimized();
    return;
  }
  setWindowState(windowState() & ~Qt::WindowMinimized);
  hide();
}

void TFrmPrincipal::showAndRestore() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void TFrmPrincipal::showTrayBalloon(const QString& title, const QString& text, BalloonIcon icon, int timeoutMs) {
  QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::NoIcon;
  switch (icon) {
    case BalloonIcon::Info: kind = QSystemTrayIcon::Information; break;
    case BalloonIcon::Warning: kind = QSystemTrayIcon::Warning; break;
    case BalloonIcon::Error: kind = QSystemTrayIcon::Critical; break;
    case BalloonIcon::None: break;
  }
  // Qt's balloon closes the one showing before it opens the new one.
  Tray->showMessage(title, text, kind, timeoutMs);
}

void TFrmPrincipal::showPrintingProblem(const QString& problem) {
  const QString line = QStringLiteral("Impressão: ") + problem;
  lblImpressao->setText(lblImpressao->text().isEmpty() ? line : lblImpressao->text() + QLatin1Char('\n') + line);
  lblImpressao->setToolTip(lblImpressao->text());
  lblStatus->setToolTip(lblImpressao->text());
  showPrintingBox();
  Tray->setToolTip(kCaption + QStringLiteral(" - ") + kPrintingProblemTitle);
  showTrayBalloon(kPrintingProblemTitle, QString::fromStdString(cutUtf8(problem.toStdString(), kBalloonTextMax)),
                  BalloonIcon::Warning, 60000);
}

// The box lies over the foot of the log area while the log view is hidden; the log view
// keeps its own size and hides it while shown (the status' tooltip still has the text).
void TFrmPrincipal::showPrintingBox() {
  lblImpressao->setVisible(!lblImpressao->text().isEmpty() && !cbxLog->isChecked());
}

std::function<void(const std::string&)> TFrmPrincipal::printingProblemSink() {
  return [relay = relay_, this](const std::string& problem) {
    relay.post([this, p = QString::fromStdString(problem)] { showPrintingProblem(p); });
  };
}

void TFrmPrincipal::reportError(const QString& message) {
  // Not modal: the program keeps serving while the operator reads it.
  auto* box = new QMessageBox(QMessageBox::Critical, kCaption, message, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("ErrorReport"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

void TFrmPrincipal::trayActivated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger: leftClickTimer_.start(); break;
    case QSystemTrayIcon::DoubleClick:
      leftClickTimer_.stop();
      TrayDblClick();
      break;
    default: break;  // the right button opens the menu by itself
  }
}

void TFrmPrincipal::closeEvent(QCloseEvent* event) {
  // A close request from the window manager (its close button, Alt+F4) hides to the
  // tray as "&Minimizar" does; only "&Sair" ends the program.
  if (!quitting_) {
    event->ignore();
    hideToTray();
    return;
  }
  try {
    if (PoolerRDW.service().active()) PoolerRDW.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  Tray->hide();
  event->accept();
  emit closed();
}

void TFrmPrincipal::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Minimising (e.g. from the taskbar) hides the window to the tray.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && QSystemTrayIcon::isSystemTrayAvailable())
    QTimer::singleShot(0, this, [this] { FormHide(); });
}

bool TFrmPrincipal::eventFilter(QObject* watched, QEvent* event) {
  if (watched == EditPort) {
    // Enter and leave as the operator moves between controls; the window losing and
    // regaining activation is neither.
    if (event->type() == QEvent::FocusIn && !inPortBox_) {
      inPortBox_ = true;
      EditPortEnter();
    } else if (event->type() == QEvent::FocusOut && inPortBox_) {
      auto reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
        inPortBox_ = false;
        EditPortExit();
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace duna
