#include <csignal>
#include <cstdio>
#include <exception>

#include "host/server_host.h"

// Runs the service until SIGTERM or SIGINT. The window and tray icon take this over.
int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // worker threads inherit the mask

  duna::ServerHost host;
  try {
    host.start(duna::ServerHost::loadPort());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  host.stop();
  return 0;
}
