#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace duna::test {

// Sets what the test printer of scripts/services/lib/raw_listener.py in `folder`
// answers to DLE EOT from now on ("online", "paper_end", "silent", "online then
// paper_end", "bytes 12 12 12 1e"...) and how it behaves ("online one_at_a_time
// print_ms=1500", "online status_ms=1700"); written whole, so the printer never reads
// half.
inline void setPrinterState(const std::filesystem::path& folder, const std::string& state) {
  writeAll(folder / "status.new", state + "\n");
  std::filesystem::rename(folder / "status.new", folder / "status");
}

// The print jobs the test printer in `folder` has kept, oldest first.
inline std::vector<std::filesystem::path> printerCaptures(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".bin") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A test printer of its own on a free loopback port, stopped with the object.
class FakeEscPosPrinter {
 public:
  FakeEscPosPrinter() : port_(freePort()) {
    const std::string script = std::string(DUNA_SOURCE_DIR) + "/scripts/services/lib/raw_listener.py";
    const std::string port = std::to_string(port_), dir = dir_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that crashes leaves no printer behind
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      // Debian's own python3 (scripts/setup installs it) starts faster than a shim on PATH.
      const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      ::execlp(python, python, script.c_str(), port.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!listening(port_)) throw std::runtime_error("the test printer did not start");
  }
  ~FakeEscPosPrinter() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeEscPosPrinter(const FakeEscPosPrinter&) = delete;
  FakeEscPosPrinter& operator=(const FakeEscPosPrinter&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  void set(const std::string& state) { setPrinterState(dir_.path(), state); }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// A raw queue of the test scheduler (CUPS_SERVER) that sends to a test printer on this
// machine, as a thermal kitchen printer's queue (socket://host:port); removed with the
// object.
class RawQueue {
 public:
  RawQueue(std::string name, int port) : name_(std::move(name)) {
    run("lpadmin -p '" + name_ + "' -E -v socket://127.0.0.1:" + std::to_string(port) + " 2>/dev/null");
    if (run("lpstat -v '" + name_ + "' 2>/dev/null").find(std::to_string(port)) == std::string::npos)
      throw std::runtime_error("the test queue " + name_ + " was not made");
  }
  ~RawQueue() { run("lpadmin -x '" + name_ + "' 2>/dev/null"); }
  RawQueue(const RawQueue&) = delete;
  RawQueue& operator=(const RawQueue&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace duna::test
