// The main window built in this process, under the test X display with its tray.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "host/balloon.h"
#include "host/frm_principal.h"
#include "host/printer_start_report.h"
#include "base/ini_file.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/private_firebird.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

using namespace duna;
using namespace duna::test;

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) return;
    static int argc = 1;
    static char name[] = "test_window";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs the event loop for a while; the loop going idle is what refreshes the status.
void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

template <class F>
bool spinUntil(F done, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    spin(20);
  }
  return done();
}

QColor textColour(QWidget* w, QPalette::ColorRole role) { return w->palette().color(QPalette::Active, role); }

// The error reports the window has open, newest last.
QStringList errorReports() {
  QStringList texts;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == "ErrorReport" && box->isVisible())
      texts << box->text();
  return texts;
}

void closeErrorReports() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "ErrorReport") w->close();
  spin(20);
}

std::filesystem::path artifactDir() {
  std::filesystem::path d = DUNA_ARTIFACT_DIR;
  std::filesystem::create_directories(d);
  return d;
}

// A socket listening on a free port, so the service cannot open it.
struct TakenPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

// Qt's own balloons of the tray icon that are showing, and the texts of one.
QList<QWidget*> balloons() {
  QList<QWidget*> shown;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (QByteArray(w->metaObject()->className()) == "QBalloonTip" && w->isVisible()) shown << w;
  return shown;
}
QStringList labels(QWidget* w) {
  QStringList texts;
  for (QLabel* l : w->findChildren<QLabel*>()) texts << l->text();
  return texts;
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qApp) GTEST_SKIP() << "needs DISPLAY (scripts/services/xvfb)";
    port = freePort();
    writeAll(ini, "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\n[DUNA1]\r\nDatabase=/x/y.fdb\r\n");
  }
  void TearDown() override {
    closeErrorReports();
    frm.reset();
    spin(10);
  }

  TFrmPrincipal& make() {
    frm = std::make_unique<TFrmPrincipal>(ini);
    spin(30);
    return *frm;
  }

  // Shows the window and gives it the keyboard, as the operator opening it from the tray.
  void open() {
    frm->Abir1Click();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    if (!QTest::qWaitForWindowActive(frm.get(), 2000)) QApplication::setActiveWindow(frm.get());
    ASSERT_TRUE(spinUntil([&] { return frm->isActiveWindow(); }));
  }

  // Types into the port box and leaves it for the check box, as the operator would.
  void typePort(const QString& text) {
    QTest::mouseClick(frm->EditPort, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return frm->EditPort->hasFocus(); }));
    frm->EditPort->selectAll();
    QTest::keyClicks(frm->EditPort, text);
    frm->cbxLog->setFocus(Qt::TabFocusReason);
    spin(20);
  }

  TempDir dir;
  std::filesystem::path ini = dir / "srvdunapedido.ini";
  int port = 0;
  std::unique_ptr<TFrmPrincipal> frm;
};

}  // namespace

TEST_F(Window, CreationStartsTheServiceOnTheConfiguredPort) {
  auto& f = make();
  f.TrayStartup();
  spin(50);

  EXPECT_EQ(f.windowTitle(), "SrvDunaPedido");
  EXPECT_EQ(f.Tray->toolTip(), "SrvDunaPedido");
  EXPECT_EQ(f.EditPort->text(), QString::number(port));
  EXPECT_TRUE(f.PoolerRDW.service().active());
  EXPECT_TRUE(listening(port));
  EXPECT_TRUE(errorReports().isEmpty());

  // Status shown once the loop went idle.
  EXPECT_EQ(f.lblStatus->text(), "Servidor On-Line");
  EXPECT_EQ(textColour(f.lblStatus, QPalette::WindowText), QColor(0, 128, 0));
  EXPECT_EQ(f.btnStartStop->text(), "Parar Servidor");
  EXPECT_EQ(textColour(f.btnStartStop, QPalette::ButtonText), QColor(255, 0, 0));
  EXPECT_FALSE(f.EditPort->isEnabled());

  // Only the tray icon shows.
  EXPECT_FALSE(f.isVisible());
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_TRUE(f.Tray->isVisible());

  // The form: fixed 494 x 417 client area, no border icons, its components by name.
  EXPECT_EQ(f.size(), QSize(494, 417));
  EXPECT_EQ(f.minimumSize(), f.maximumSize());
  const auto flags = f.windowFlags();
  EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
  EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                        Qt::WindowSystemMenuHint));
  EXPECT_EQ(f.font().family(), "Tahoma");
  EXPECT_EQ(f.font().pointSize(), 8);
  for (const char* name : {"Image1", "Panel1", "lblStatus", "btnStartStop", "EditPort", "cbxLog", "Button1", "Panel2",
                           "lblRequest", "mmResquest", "lblResponse", "mmResponse", "Pop1"})
    EXPECT_NE(f.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(f.Panel1->height(), 68);
  EXPECT_EQ(f.Panel1->geometry().bottom() + 1 + 4, 417);  // bottom, small margin
  EXPECT_EQ(f.btnStartStop->size(), QSize(150, 25));
  EXPECT_EQ(f.Button1->size(), QSize(100, 25));
  EXPECT_EQ(f.Button1->text(), "&Minimizar");
  EXPECT_EQ(textColour(f.Button1, QPalette::ButtonText), QColor(0, 0, 255));
  EXPECT_EQ(f.EditPort->width(), 100);
  EXPECT_EQ(f.cbxLog->text(), "Visualizar Log");
  EXPECT_FALSE(f.cbxLog->isChecked());
  EXPECT_EQ(f.mmResquest->height(), 100);
  EXPECT_EQ(f.mmResponse->height(), 200);
  for (QWidget* w : {static_cast<QWidget*>(f.lblRequest), static_cast<QWidget*>(f.mmResquest),
                     static_cast<QWidget*>(f.lblResponse), static_cast<QWidget*>(f.mmResponse)})
    EXPECT_TRUE(w->isHidden());
  EXPECT_EQ(f.lblRequest->text(), "Request");
  EXPECT_EQ(f.lblResponse->text(), "Response");
  ASSERT_EQ(f.Pop1->actions().size(), 2);
  EXPECT_EQ(f.Pop1->actions()[0]->text(), "&Abrir Servidor");
  EXPECT_EQ(f.Pop1->actions()[1]->text(), "&Sair");
  EXPECT_FALSE(f.Pop1->actions()[0]->icon().isNull());
  EXPECT_FALSE(f.Tray->icon().isNull());

  // Centred on the desktop.
  open();
  const QPoint centre = f.screen()->availableGeometry().center();
  EXPECT_LE((f.geometry().center() - centre).manhattanLength(), 2);
}

TEST_F(Window, WithoutConfigurationFileThePortIs8080AndNothingIsWritten) {
  std::filesystem::remove(ini);
  auto& f = make();
  EXPECT_EQ(f.EditPort->text(), "8080");
  EXPECT_FALSE(std::filesystem::exists(ini));
  // 8080 may be taken on this machine: then the listener's message is reported.
  if (f.PoolerRDW.service().active())
    EXPECT_TRUE(listening(8080));
  else
    EXPECT_EQ(errorReports().size(), 1);
}

// With HTTPS on, the window names its port and the certificate's fingerprint (the one
// the server made beside the INI), for the operator to give a handheld.
TEST_F(Window, ShowsTheHttpsPortAndTheCertificatesFingerprint) {
  const int https = freePort();
  writeAll(ini, "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nPortaHttps=" + std::to_string(https) +
                    "\r\n[DUNA1]\r\nDatabase=/x/y.fdb\r\n");
  auto& f = make();
  EXPECT_TRUE(listening(https));
  const auto cert = dir / "srvdunapedido.crt";
  ASSERT_TRUE(std::filesystem::exists(cert));
  const std::string out = run("openssl x509 -noout -fingerprint -sha256 -in " + cert.string());
  const std::string fp = out.substr(out.find('=') + 1, 95);
  open();
  const QString shown = QStringLiteral("HTTPS na porta %1, certificado SHA-256: %2").arg(https).arg(QString::fromStdString(fp));
  EXPECT_TRUE(labels(&f).contains(shown)) << labels(&f).join(QStringLiteral(" | ")).toStdString();
}

TEST_F(Window, ButtonTogglesTheService) {
  auto& f = make();
  open();
  QTest::mouseClick(f.btnStartStop, Qt::LeftButton);
  spin(50);
  EXPECT_FALSE(f.PoolerRDW.service().active());
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(f.lblStatus->text(), "Servidor Off-Line");
  EXPECT_EQ(textColour(f.lblStatus, QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(f.btnStartStop->text(), "Iniciar Servidor");
  EXPECT_EQ(textColour(f.btnStartStop, QPalette::ButtonText), QColor(0, 128, 0));
  EXPECT_TRUE(f.EditPort->isEnabled());

  QTest::mouseClick(f.btnStartStop, Qt::LeftButton);
  spin(50);
  EXPECT_TRUE(listening(port));
  EXPECT_EQ(f.lblStatus->text(), "Servidor On-Line");
  EXPECT_FALSE(f.EditPort->isEnabled());
  EXPECT_TRUE(errorReports().isEmpty());
}

TEST_F(Window, PortBoxWritesOnlyAChangedPortAndTheServiceUsesIt) {
  auto& f = make();
  open();
  QTest::mouseClick(f.btnStartStop, Qt::LeftButton);  // off line: the box is enabled
  spin(50);
  ASSERT_TRUE(f.EditPort->isEnabled());

  // Leaving the box unchanged writes nothing.
  std::filesystem::remove(ini);
  typePort(QString::number(port));
  EXPECT_FALSE(std::filesystem::exists(ini));

  // A changed port is written at once, other keys stay.
  writeAll(ini, "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\n[DUNA1]\r\nDatabase=/x/y.fdb\r\n");
  const int port2 = freePort();
  typePort(QString::number(port2));
  EXPECT_EQ(IniFile(ini).readInteger("SERVER", "Porta", 0), port2);
  EXPECT_EQ(IniFile(ini).readString("DUNA1", "Database", ""), "/x/y.fdb");
  QTest::mouseClick(f.btnStartStop, Qt::LeftButton);
  spin(50);
  EXPECT_TRUE(listening(port2));
  EXPECT_FALSE(listening(port));
  QTest::mouseClick(f.btnStartStop, Qt::LeftButton);
  spin(50);

  // Port 0 (out of range like any other: it would listen on a port the system picks)
  // and text that is no integer (the box's rule writes 8080): the start refuses both.
  struct Refused {
    QString text;
    int written;
    QString message;
  };
  for (const Refused& r : {Refused{"0", 0, "Invalid port 0"}, Refused{"abc", 8080, "'abc' is not a valid integer value"}}) {
    SCOPED_TRACE(r.text.toStdString());
    typePort(r.text);
    EXPECT_EQ(IniFile(ini).readInteger("SERVER", "Porta", -1), r.written);
    QTest::mouseClick(f.btnStartStop, Qt::LeftButton);
    spin(50);
    EXPECT_EQ(errorReports(), QStringList{r.message});
    EXPECT_FALSE(f.PoolerRDW.service().active());
    EXPECT_EQ(f.lblStatus->text(), "Servidor Off-Line");
    closeErrorReports();
  }

  // "abc" again means 8080 again: nothing to write.
  std::filesystem::remove(ini);
  typePort("abc");
  EXPECT_FALSE(std::filesystem::exists(ini));

  // Hexadecimal is an integer too; the decimal value is written.
  typePort("0x2382");
  EXPECT_EQ(test::readAll(ini).find("Porta=9090") != std::string::npos, true);
}

TEST_F(Window, FailuresAreReportedAndLeaveTheServiceOffLine) {
  auto& f = make();
  open();
  QTest::mouseClick(f.btnStartStop, Qt::LeftButton);
  spin(50);

  // A port in use: the listener's message, still off line.
  TakenPort taken;
  typePort(QString::number(taken.port));
  QTest::mouseClick(f.btnStartStop, Qt::LeftButton);
  spin(50);
  const QStringList reports = errorReports();
  ASSERT_EQ(reports.size(), 1);
  EXPECT_TRUE(reports[0].contains(QString::number(taken.port))) << reports[0].toStdString();
  EXPECT_FALSE(f.PoolerRDW.service().active());
  EXPECT_EQ(f.lblStatus->text(), "Servidor Off-Line");
  EXPECT_TRUE(f.EditPort->isEnabled());
  closeErrorReports();

  // The configuration file cannot be written: reported, the box keeps its value.
  std::filesystem::remove(ini);
  std::filesystem::create_directory(ini);
  typePort("9191");
  EXPECT_EQ(errorReports(), QStringList{QString::fromStdString("Unable to write to " + ini.string())});
  EXPECT_EQ(f.EditPort->text(), "9191");
}

TEST_F(Window, StartFailureDuringCreationKeepsTheWindowOffLine) {
  TakenPort taken;
  // A port in use, and ports out of range: 0 would listen on a port the system picks.
  for (const std::string& porta : {std::to_string(taken.port), std::string("0"), std::string("65536"), std::string("-1")}) {
    SCOPED_TRACE(porta);
    writeAll(ini, "[SERVER]\r\nPorta=" + porta + "\r\n");
    auto& f = make();
    EXPECT_FALSE(f.PoolerRDW.service().active());
    const QStringList reports = errorReports();
    ASSERT_EQ(reports.size(), 1);
    if (porta != std::to_string(taken.port)) {
      EXPECT_EQ(reports[0].toStdString(), "Invalid port " + porta);
    }
    EXPECT_EQ(f.lblStatus->text(), "Servidor Off-Line");
    closeErrorReports();
    frm.reset();
    spin(10);
  }
}

TEST_F(Window, LogViewShowsRequestsAndResponsesWhileChecked) {
  auto& f = make();
  open();
  QTest::mouseClick(f.cbxLog, Qt::LeftButton);
  ASSERT_TRUE(f.cbxLog->isChecked());
  for (QWidget* w : {static_cast<QWidget*>(f.lblRequest), static_cast<QWidget*>(f.mmResquest),
                     static_cast<QWidget*>(f.lblResponse), static_cast<QWidget*>(f.mmResponse)})
    EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(f.mmResquest->toPlainText().isEmpty());

  const auto reply = request(port, "GET", "/forcavendas/postpedido?x=1", {});
  ASSERT_TRUE(spinUntil([&] { return f.mmResponse->blockCount() >= 3; }));
  const QRegularExpression stamp(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d:\d{3}$)");
  const QStringList req = f.mmResquest->toPlainText().split('\n');
  ASSERT_EQ(req.size(), 4) << f.mmResquest->toPlainText().toStdString();
  EXPECT_EQ(req[0], QString(48, '*'));
  EXPECT_TRUE(stamp.match(req[1]).hasMatch()) << req[1].toStdString();
  EXPECT_EQ(req[2], "duna-test");
  EXPECT_EQ(req[3], "GET /forcavendas/postpedido?x=1 HTTP/1.1");
  const QStringList resp = f.mmResponse->toPlainText().split('\n');
  ASSERT_GE(resp.size(), 3);
  EXPECT_EQ(resp[0], QString(48, '*'));
  EXPECT_TRUE(stamp.match(resp[1]).hasMatch());
  EXPECT_EQ(resp.mid(2).join('\n'), QString::fromStdString(reply.body));

  // Many requests at once (their texts come in batches): each block arrives whole, each
  // request's once.
  constexpr int kClients = 40;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { request(port, "GET", "/n" + std::to_string(i)); });
  for (auto& c : clients) c.join();
  ASSERT_TRUE(spinUntil([&] { return f.mmResquest->blockCount() >= 4 * (kClients + 1); }));
  spin(100);
  const QStringList all = f.mmResquest->toPlainText().split('\n');
  ASSERT_EQ(all.size(), 4 * (kClients + 1));
  QStringList lines;
  for (int b = 0; b <= kClients; ++b) {
    EXPECT_EQ(all[b * 4], QString(48, '*'));
    EXPECT_TRUE(stamp.match(all[b * 4 + 1]).hasMatch());
    EXPECT_EQ(all[b * 4 + 2], "duna-test");
    EXPECT_TRUE(all[b * 4 + 3].startsWith("GET /")) << all[b * 4 + 3].toStdString();
    if (b > 0) lines.push_back(all[b * 4 + 3]);
  }
  lines.sort();
  lines.removeDuplicates();
  EXPECT_EQ(lines.size(), kClients);
  EXPECT_EQ(f.mmResponse->toPlainText().count(QString(48, '*')), kClients + 1);

  // Unchecking hides and empties; texts arriving meanwhile are dropped.
  QTest::mouseClick(f.cbxLog, Qt::LeftButton);
  EXPECT_TRUE(f.mmResquest->isHidden());
  EXPECT_TRUE(f.mmResquest->toPlainText().isEmpty());
  request(port, "GET", "/");
  spin(200);
  EXPECT_TRUE(f.mmResquest->toPlainText().isEmpty());
  EXPECT_TRUE(f.mmResponse->toPlainText().isEmpty());
  QTest::mouseClick(f.cbxLog, Qt::LeftButton);
  EXPECT_TRUE(f.mmResquest->toPlainText().isEmpty());
  EXPECT_TRUE(f.mmResponse->toPlainText().isEmpty());

  // A picture of the window with its log view.
  request(port, "GET", "/forcavendas/postpedido");
  ASSERT_TRUE(spinUntil([&] { return f.mmResponse->blockCount() >= 3; }));
  spin(100);
  const QRect g = f.geometry();
  f.screen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).save(
      QString::fromStdString((artifactDir() / "window_log.png").string()));
}

TEST_F(Window, TrayShowsHidesAndEndsTheProgram) {
  auto& f = make();
  f.TrayStartup();
  EXPECT_FALSE(f.isVisible());
  f.Abir1->trigger();
  EXPECT_TRUE(f.isVisible());
  QTest::mouseClick(f.Button1, Qt::LeftButton);
  EXPECT_FALSE(f.isVisible());
  f.TrayDblClick();
  EXPECT_TRUE(f.isVisible());
  // Minimising hides the window to the tray.
  f.setWindowState(Qt::WindowMinimized);
  EXPECT_TRUE(spinUntil([&] { return !f.isVisible(); }));
  f.TrayDblClick();
  EXPECT_TRUE(f.isVisible());
  EXPECT_FALSE(f.isMinimized());

  // A left click opens the menu (after the double-click time); a double click does not.
  emit f.Tray->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(spinUntil([&] { return f.Pop1->isVisible(); }));
  f.Pop1->hide();
  f.Button1Click();
  emit f.Tray->activated(QSystemTrayIcon::Trigger);
  emit f.Tray->activated(QSystemTrayIcon::DoubleClick);
  spin(QApplication::styleHints()->mouseDoubleClickInterval() + 100);
  EXPECT_FALSE(f.Pop1->isVisible());
  EXPECT_TRUE(f.isVisible());

  // A close request (the window manager's close button) hides to the tray: the
  // program and its listener go on.
  QSignalSpy closed(&f, &TFrmPrincipal::closed);
  ASSERT_TRUE(listening(port));
  EXPECT_FALSE(f.close());  // refused
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(closed.count(), 0);
  EXPECT_TRUE(f.PoolerRDW.service().active());
  f.TrayDblClick();
  EXPECT_TRUE(f.isVisible());

  // "&Sair" closes the window and the listener.
  ASSERT_TRUE(listening(port));
  f.Sair1->trigger();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(f.isVisible());
  EXPECT_FALSE(f.PoolerRDW.service().active());
  EXPECT_FALSE(listening(port));
}

TEST_F(Window, BalloonFromWorkerThreadsShowsOnTheTray) {
  auto& f = make();
  f.TrayStartup();

  const std::string longTitle = "Falha ao Imprimir Itens " + std::string(80, 'T');
  const std::string longText = "Falha \"Imprimir Itens\"\r\n" + std::string(400, 'x');
  std::thread([&] { showBalloon(longTitle, longText, BalloonIcon::Error, 60000); }).join();
  ASSERT_TRUE(spinUntil([&] { return balloons().size() == 1; }));
  QStringList texts = labels(balloons()[0]);
  EXPECT_TRUE(texts.contains(QString::fromStdString(longTitle.substr(0, 63)))) << texts.join('|').toStdString();
  const QString cutText = QString::fromStdString(longText.substr(0, 255));
  bool found = false;
  for (QString t : texts) found |= t.remove('\r') == QString(cutText).remove('\r');
  EXPECT_TRUE(found) << texts.join('|').toStdString();

  // The next balloon replaces the one showing.
  std::thread([] { showBalloon("Falha ao Imprimir Itens", "segunda falha", BalloonIcon::Error, 60000); }).join();
  ASSERT_TRUE(spinUntil([&] { return balloons().size() == 1 && labels(balloons()[0]).contains("segunda falha"); }));
  spin(300);
  EXPECT_EQ(balloons().size(), 1);

  // A picture of the tray with its menu open beside the balloon.
  const QRect icon = f.Tray->geometry();
  const QRect tip = balloons()[0]->frameGeometry();
  const QSize menu = f.Pop1->sizeHint();
  f.Pop1->popup(QPoint(tip.left() - menu.width() - 6, icon.top() - menu.height()));
  ASSERT_TRUE(spinUntil([&] { return f.Pop1->isVisible(); }));
  spin(300);
  QScreen* s = QGuiApplication::primaryScreen();
  const QRect area = QRect(QPoint(tip.left() - menu.width() - 30, tip.top() - 30), icon.bottomRight()).intersected(s->geometry());
  s->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .save(QString::fromStdString((artifactDir() / "tray_menu_balloon.png").string()));
  f.Pop1->hide();

  // With the window gone, balloons go to stderr and nothing reaches a dead window.
  frm.reset();
  std::thread([] { showBalloon("t", "after", BalloonIcon::Info, 10); }).join();
  spin(50);
}

// A printing problem found at start (here a group naming a printer the print system
// does not list) shows in the box at the foot of the log area, in the status' and the
// tray's tooltips and as a balloon, and changes no component's geometry.
TEST_F(Window, PrintingProblemsAtStartShowInTheStatusAndAsABalloon) {
  TestDatabase db;
  {
    db::Connection conn([&db](db::ConnectionSettings& s) { s = db.settings(); });
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Cozinha', 'NaoExiste')");
  }
  const auto& fb = db.server();
  // The thermal test printers are not asked: what other tests set them to is theirs.
  writeAll(ini, "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\n[DUNA1]\r\nDatabase=" + db.location() +
                    "\r\nUsuario=" + fb.user + "\r\nSenha=" + fb.password +
                    "\r\n[IMPRESSAO]\r\nStatus.Chapa=0\r\nStatus.Copa=0\r\nStatus.Termica=0\r\nStatus.Parada=0\r\n");
  auto& f = make();
  f.TrayStartup();
  EXPECT_FALSE(f.lblImpressao->isVisible());
  const QRect request = f.mmResquest->geometry(), response = f.mmResponse->geometry();
  { const PrinterStartReport report(ini, f.printingProblemSink()); }  // joined: its problems are posted
  f.Abir1Click();
  ASSERT_TRUE(spinUntil([&] { return f.lblImpressao->isVisible(); }));
  const std::string shown = f.lblImpressao->text().toStdString();
  EXPECT_EQ(shown.rfind("Impressão: CUPS lists: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("groups naming a printer CUPS does not list: group 1 (Cozinha) -> \"NaoExiste\""),
            std::string::npos)
      << shown;
  EXPECT_EQ(textColour(f.lblImpressao, QPalette::WindowText), QColor(255, 0, 0));
  // The status above it still says the service is on line; its tooltip and the tray's
  // say what is wrong.
  EXPECT_EQ(f.lblStatus->text(), "Servidor On-Line");
  EXPECT_EQ(f.lblStatus->toolTip(), f.lblImpressao->text());
  EXPECT_EQ(f.Tray->toolTip(), "SrvDunaPedido - Problema na impressão");
  // The logs keep their place and size (mmResponse 200 pixels); shown, they cover the box.
  EXPECT_EQ(f.mmResquest->geometry(), request);
  EXPECT_EQ(f.mmResponse->geometry(), response);
  EXPECT_EQ(f.mmResponse->height(), 200);
  f.cbxLog->click();
  EXPECT_TRUE(f.mmResponse->isVisible());
  EXPECT_FALSE(f.lblImpressao->isVisible());
  EXPECT_EQ(f.mmResponse->geometry(), response);
  spin(200);
  const QRect area = f.frameGeometry();
  QGuiApplication::primaryScreen()
      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .save(QString::fromStdString((artifactDir() / "window_printing_problem_log.png").string()));
  f.cbxLog->click();
  EXPECT_TRUE(f.lblImpressao->isVisible());
  EXPECT_EQ(f.mmResponse->geometry(), response);
  spin(200);
  ASSERT_TRUE(spinUntil([&] { return balloons().size() == 1; }));
  const QStringList texts = labels(balloons()[0]);
  EXPECT_TRUE(texts.contains("Problema na impressão")) << texts.join('|').toStdString();
  bool found = false;
  for (const QString& t : texts) found |= t.contains("\"NaoExiste\"");
  EXPECT_TRUE(found) << texts.join('|').toStdString();
  QGuiApplication::primaryScreen()
      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .save(QString::fromStdString((artifactDir() / "window_printing_problem.png").string()));
}

// The product groups cannot be read at start (the database is stopped; CUPS cannot be
// reached either): nothing is said of printing, since no one knows whether a printer
// is needed. Once the database answers, the groups are read and the printing problem
// (a group names a printer, and CUPS cannot be reached) comes.
TEST(PrinterStartReport, SaysNothingOfPrintingUntilTheGroupsCanBeRead) {
  PrivateFirebird fb;
  TestDatabase db(fb.server(), true);
  {
    db::Connection conn([&db](db::ConnectionSettings& s) { s = db.settings(); });
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Cozinha', 'Cozinha')");
  }
  TempDir dir;
  const auto ini = dir.path() / "srvdunapedido.ini";
  const auto& s = fb.server();
  writeAll(ini, "[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password +
                    "\r\nConnectTimeout=3\r\n");
  const char* cups = std::getenv("CUPS_SERVER");
  const std::string saved = cups ? cups : "";
  ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
  fb.run("pause");
  std::mutex m;
  std::vector<std::string> problems;
  {
    const PrinterStartReport report(
        ini,
        [&](const std::string& p) {
          std::lock_guard lock(m);
          problems.push_back(p);
        },
        std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
      std::lock_guard lock(m);
      EXPECT_TRUE(problems.empty()) << problems.front();
    }
    fb.run("resume");
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(m);
        if (!problems.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (cups) ::setenv("CUPS_SERVER", saved.c_str(), 1);
  else ::unsetenv("CUPS_SERVER");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rfind("CUPS cannot be reached (no ticket can print): ", 0), 0u) << problems[0];
}
