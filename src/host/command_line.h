#pragma once
#include <filesystem>
#include <optional>

namespace duna {

// The program's own options: --help, --version and --check (the configuration, the
// database, the printers and the folders, one line per finding, exit status 0 when
// all is well and 1 otherwise). Returns the exit status when an option was handled,
// nullopt when the server is to run. Other arguments (Qt's own) are left to Qt.
std::optional<int> runCommandLine(int argc, char** argv);

// Start-up: every failing check of --check as one line on stderr (the journal's).
void reportStartupFindings(const std::filesystem::path& iniFile);

// A hang-up (SIGHUP, e.g. from a service manager's reload or a closed terminal) does
// not end the program: every setting that can change is read again where it is used.
void keepRunningOnHangUp();

}  // namespace duna
