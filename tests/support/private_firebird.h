#pragma once
// A Firebird server of a test's own, which the test may stop, restart, freeze and thaw
// (scripts/services/firebird), without disturbing the tests that share the suite's.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/firebird_test_db.h"
#include "support/temp_dir.h"

namespace duna::test {

class PrivateFirebird {
 public:
  PrivateFirebird() {
    env_ = dir_ / "env";
    run("start");
    auto value = [&](const std::string& key) {
      std::ifstream f(env_);
      std::string l, v;
      while (std::getline(f, l))
        if (l.rfind(key + "=", 0) == 0) v = l.substr(key.size() + 1);
      return v;
    };
    server_ = {value("DUNA_FB_HOST"), value("DUNA_FB_PORT"), value("DUNA_FB_USER"), value("DUNA_FB_PASSWORD"),
               value("DUNA_FB_DATA")};
  }
  ~PrivateFirebird() {
    try {
      run("thaw");
      run("stop");
    } catch (...) {
    }
  }
  // "pause"/"resume": stop and start the server; "freeze"/"thaw": suspend it (SIGSTOP)
  // and let it run on.
  void run(const std::string& what) {
    if (std::system(command(what).c_str()) != 0) throw std::runtime_error("firebird " + what + " failed");
  }
  // The shell command that does it (for a helper program of the test to run).
  std::string command(const std::string& what) const {
    return "bash " DUNA_SOURCE_DIR "/scripts/services/firebird " + what + " " + env_.string() + " >/dev/null";
  }
  const FirebirdServer& server() const { return server_; }

 private:
  TempDir dir_;
  std::filesystem::path env_;
  FirebirdServer server_;
};

}  // namespace duna::test
