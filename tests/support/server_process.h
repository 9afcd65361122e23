#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace duna::test {

// The real server program run from a folder of its own (its INI and its SRVERRO log
// lie beside the executable). Stopped with SIGTERM when the object goes.
class ServerProcess {
 public:
  // iniText is written as srvdunapedido.ini; "[SERVER]\r\nPorta=<port>" is added
  // when the text has no SERVER section.
  explicit ServerProcess(std::string iniText = {}, int port = 0) : port_(port ? port : freePort()) {
    std::filesystem::copy_file(DUNA_SERVER_BINARY, dir_ / "srvdunapedido");
    if (iniText.find("[SERVER]") == std::string::npos)
      iniText += "\r\n[SERVER]\r\nPorta=" + std::to_string(port_) + "\r\n";
    writeAll(dir_ / "srvdunapedido.ini", iniText);
  }
  ~ServerProcess() { stop(); }

  // What the program writes to stderr goes to stderr.log in its folder (set before start()).
  void captureStderr() { captureStderr_ = true; }
  std::filesystem::path stderrFile() const { return dir_ / "stderr.log"; }

  // Starts the program and waits until it accepts connections.
  void start() { launch(true); }
  // Starts the program without waiting; waitExit() then gives its exit status.
  void launch(bool waitListening = false) {
    const std::string errPath = stderrFile().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (captureStderr_) {
        if (FILE* f = std::fopen(errPath.c_str(), "ab")) ::dup2(::fileno(f), 2);
      }
      std::string exe = (dir_ / "srvdunapedido").string();
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!waitListening) return;
    for (int i = 0; i < 200; ++i) {
      if (listening(port_)) return;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("server exited at start-up (" +
                                 (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                    : "signal " + std::to_string(WTERMSIG(status))) + ")");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("server did not listen on port " + std::to_string(port_));
  }

  // SIGTERM, then waits up to `wait`; returns the exit status (-1 when it had to be killed).
  int stop(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (auto i = wait / std::chrono::milliseconds(25); i > 0; --i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  // Waits up to `ms` for the program to end by itself; its exit status, or -1 when it
  // is still running (or ended by a signal).
  int waitExit(int ms = 5000) {
    int status = 0;
    for (int waited = 0; waited <= ms; waited += 25) {
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
  }

  std::string stderrText() const { return readAll(stderrFile()); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  bool captureStderr_ = false;
};

// Raises this process's open-file limit towards 4,096; whether it allows `n`.
inline bool openFilesAtLeast(rlim_t n) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
    rl.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur >= n;
}

// A process's resident memory in KiB (-1: not known).
inline long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace duna::test
