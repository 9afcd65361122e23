// The real program under the test X display with its tray (scripts/services/xvfb),
// driven through X as the operator would; and without a display, as a system service.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/ini_file.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/run_command.h"
#include "x_close_request.h"

using namespace duna;
using namespace duna::test;

namespace {

// What the program wrote to stderr without its start-up findings ("srvdunapedido: FAIL ...").
std::string stderrWithoutFindings(const std::filesystem::path& file) {
  std::istringstream in(readAll(file));
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("srvdunapedido: FAIL ", 0) != 0) kept += line + "\n";
  return kept;
}

struct XWindow {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
  bool mapped = false;
};

int field(const std::string& info, const std::string& name) {
  auto pos = info.find(name);
  return pos == std::string::npos ? -1 : std::atoi(info.c_str() + pos + name.size());
}

// The X windows of a process, with their places on the screen.
std::vector<XWindow> windowsOf(pid_t pid) {
  std::vector<XWindow> all;
  std::istringstream ids(run("xdotool search --pid " + std::to_string(pid) + " 2>/dev/null"));
  for (std::string id; ids >> id;) {
    const std::string info = run("xwininfo -id " + id + " 2>/dev/null");
    if (info.empty()) continue;
    XWindow w{id, field(info, "Absolute upper-left X:"), field(info, "Absolute upper-left Y:"), field(info, "Width:"),
              field(info, "Height:"), info.find("IsViewable") != std::string::npos};
    all.push_back(w);
  }
  return all;
}

template <class F>
bool waitFor(F done, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Clicks at a point of a window, placed from the window's position at that moment.
void click(const XWindow& w, int x, int y, int button = 1) {
  run("xdotool mousemove --window " + w.id + " --sync " + std::to_string(x) + " " + std::to_string(y) +
      " sleep 0.05 click " + std::to_string(button));
}
void doubleClick(const XWindow& w, int x, int y) {
  run("xdotool mousemove --window " + w.id + " --sync " + std::to_string(x) + " " + std::to_string(y) +
      " sleep 0.05 click --repeat 2 --delay 80 1");
}

void screenshot(const XWindow& area, const std::string& name, int pad = 0) {
  std::filesystem::create_directories(DUNA_ARTIFACT_DIR);
  const std::string out = std::string(DUNA_ARTIFACT_DIR) + "/" + name;
  const std::string geometry = std::to_string(area.w + 2 * pad) + "x" + std::to_string(area.h + 2 * pad) + "+" +
                               std::to_string(std::max(0, area.x - pad)) + "+" + std::to_string(std::max(0, area.y - pad));
  run("import -window root png:- | convert - -crop " + geometry + " +repage '" + out + "'");
  EXPECT_TRUE(std::filesystem::exists(out)) << out;
}

bool exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs DISPLAY (scripts/services/xvfb)";
  }
};

}  // namespace

TEST_F(Program, OperatorSessionThroughTrayAndWindow) {
  ServerProcess srv;
  srv.start();
  const pid_t pid = srv.pid();

  // After start-up only the tray icon shows, while the service listens.
  auto find = [&](auto pred) {
    std::optional<XWindow> found;
    for (const auto& w : windowsOf(pid))
      if (pred(w)) found = w;
    return found;
  };
  auto isMain = [](const XWindow& w) { return w.w == 494 && w.h == 417; };
  // Other programs' icons may come and go in the tray: look the icon up before each use.
  std::optional<XWindow> icon, main;
  auto findIcon = [&] {
    return waitFor([&] {
      icon = find([](const XWindow& w) { return w.mapped && w.w > 4 && w.w <= 64 && w.h <= 64; });
      return icon.has_value();
    });
  };
  ASSERT_TRUE(findIcon()) << "no tray icon";
  EXPECT_TRUE(listening(srv.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  main = find(isMain);
  EXPECT_TRUE(!main || !main->mapped) << "the window shows at start-up";

  // A double click on the icon opens the window (tried again should another program's
  // icon have moved ours away under the pointer).
  auto mainShown = [&] {
    return waitFor([&] {
      main = find([&](const XWindow& w) { return isMain(w) && w.mapped; });
      return main.has_value();
    }, 2000);
  };
  for (int attempt = 0; attempt < 3 && !main; ++attempt) {
    if (attempt) {
      run("xdotool key Escape");
      ASSERT_TRUE(findIcon());
    }
    doubleClick(*icon, icon->w / 2, icon->h / 2);
    if (!mainShown()) main.reset();
  }
  ASSERT_TRUE(main) << "the window did not open";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  screenshot(*main, "window.png");

  // Controls, at their places in the window (the panel is 4 pixels in, 68 high).
  const int px = 4, py = 417 - 4 - 68;
  const int startStopX = px + 8 + 75, rowY = py + 34 + 12;
  const int portX = px + 166 + 50, logX = px + 276 + 8;

  click(*main, startStopX, rowY);
  EXPECT_TRUE(waitFor([&] { return !listening(srv.port()); })) << "the button did not stop the service";

  // A new port typed into the box is written when the box is left.
  const int port2 = freePort();
  click(*main, portX, rowY);
  run("xdotool key ctrl+a type --delay 40 " + std::to_string(port2));
  click(*main, logX, rowY);
  const auto iniFile = srv.dir() / "srvdunapedido.ini";
  EXPECT_TRUE(waitFor([&] { return IniFile(iniFile).readInteger("SERVER", "Porta", 0) == port2; }))
      << readAll(iniFile);

  click(*main, startStopX, rowY);
  EXPECT_TRUE(waitFor([&] { return listening(port2); })) << "the button did not start the service on the new port";
  request(port2, "GET", "/forcavendas/postpedido");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  screenshot(*main, "window_program_log.png");

  // The window manager's close button hides the window to the tray; the program and
  // its listener go on.
  ASSERT_TRUE(sendCloseRequest(main->id));
  EXPECT_TRUE(waitFor([&] {
    auto w = find([&](const XWindow& x) { return x.id == main->id; });
    return !w || !w->mapped;
  })) << "a close request left the window shown";
  EXPECT_FALSE(exited(pid)) << "a close request ended the program";
  EXPECT_TRUE(listening(port2));

  // The menu opens on the right button; "&Sair" ends the program and its listener.
  std::optional<XWindow> menu;
  for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
    if (attempt) run("xdotool key Escape");
    ASSERT_TRUE(findIcon());
    click(*icon, icon->w / 2, icon->h / 2, 3);
    waitFor([&] {
      menu = find([&](const XWindow& w) { return w.mapped && w.id != main->id && w.id != icon->id && w.h > 20 && w.w > 60; });
      return menu.has_value();
    }, 2000);
  }
  ASSERT_TRUE(menu) << "tray menu did not open";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  screenshot(*menu, "tray_menu_program.png", 40);
  click(*menu, 40, menu->h * 3 / 4);
  EXPECT_TRUE(waitFor([&] { return exited(pid); })) << "\"&Sair\" did not end the program";
  EXPECT_FALSE(listening(port2));
  EXPECT_EQ(srv.stop(), 0);
}

// The first SIGTERM ends the program cleanly, with a window in the tray, with a window
// and no tray to hide in (GNOME's default), or without a display at all.
TEST_F(Program, RunsAndEndsOnSigtermWithOrWithoutDisplay) {
  const std::string display = std::getenv("DISPLAY");
  const char* noTray = std::getenv("DUNA_NOTRAY_DISPLAY");
  ASSERT_TRUE(noTray) << "DUNA_NOTRAY_DISPLAY is not set: start the tests with scripts/test";
  int unused = 4000;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  const struct {
    const char* name;
    std::optional<std::string> value;
    bool window;
  } cases[] = {
      {"test display", display, true},
      {"display without tray", std::string(noTray), true},
      {"no display", std::nullopt, false},
      {"display nobody answers", ":" + std::to_string(unused), false},
  };
  for (const auto& [name, value, window] : cases) {
    SCOPED_TRACE(name);
    if (value) setenv("DISPLAY", value->c_str(), 1);
    else unsetenv("DISPLAY");
    ServerProcess srv;
    srv.captureStderr();
    ASSERT_NO_THROW(srv.start());
    EXPECT_TRUE(listening(srv.port()));
    const auto reply = request(srv.port(), "GET", "/forcavendas/postpedido");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_FALSE(listening(srv.port()));
    // Without a display the journal gets our lines (the start line, then one per raw
    // printer of the print system), none of Qt's warnings.
    if (!window) {
      const std::string err = stderrWithoutFindings(srv.stderrFile());
      const std::string first =
          "SrvDunaPedido: no display, running without window on port " + std::to_string(srv.port()) + "\n";
      EXPECT_EQ(err.substr(0, first.size()), first) << err;
      for (size_t at = first.size(); at < err.size();) {
        EXPECT_EQ(err.compare(at, 23, "SrvDunaPedido: printer "), 0) << err;
        const size_t end = err.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
  }
  setenv("DISPLAY", display.c_str(), 1);
}

// Without a display a port out of range (0 included) ends the program with status 1.
TEST_F(Program, HeadlessRefusesPortsOutOfRange) {
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  for (const std::string porta : {"0", "65536", "-5"}) {
    SCOPED_TRACE(porta);
    ServerProcess srv("[SERVER]\r\nPorta=" + porta + "\r\n");
    srv.captureStderr();
    srv.launch();
    EXPECT_EQ(srv.waitExit(), 1);
    EXPECT_EQ(stderrWithoutFindings(srv.stderrFile()), "Invalid port " + porta + "\n");
  }
  setenv("DISPLAY", display.c_str(), 1);
}
