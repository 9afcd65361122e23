/*
 * Answers the program's own command-line options and turns the self-check's findings into lines
 * for a person or the journal. runCommandLine gives an exit status when an option was handled and
 * nullopt when the server is to go on. Both runCheck and reportStartupFindings draw on selfCheck:
 * the first prints every finding and derives the exit status, the second writes only those that
 * need attention.
 */
#include "host/command_line.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/error_log.h"
#include "db/attachment_pool.h"
#include "host/self_check.h"

namespace duna {
namespace {

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "Usage: srvdunapedido [--check | --help | --version]\n"
               "\n"
               "Order intake, kitchen printing and remote database access over HTTP for the\n"
               "Firebird database of a retail and restaurant management system.\n"
               "Without options it runs the server: in the system tray when a display answers,\n"
               "else without window until SIGTERM or SIGINT (SIGHUP is ignored).\n"
               "\n"
               "  --check    read the configuration and name every value that cannot be read,\n"
               "             attach the database, list the printers CUPS offers and the product\n"
               "             groups naming one it lacks, check that the record of stored orders\n"
               "             can be kept there, ask each thermal printer of a raw queue\n"
               "             for its status, check that the log and copy folders can be\n"
               "             written; one line each, exit status 0 when all is well, 1 if not\n"
               "  --help     this text\n"
               "  --version  the program's version\n"
               "\n"
               "Configuration: %s\n"
               "Error log:     %s/yyyy-MM-dd.log\n",
               editedIniPath(iniPath()).c_str(), defaultErrorLog().folder().c_str());
}

int runCheck() {
  const auto findings = selfCheck(iniPath());
  bool ok = true;
  for (const auto& f : findings) {
    std::printf("%s\n", findingLine(f).c_str());
    // Only f.ok decides the exit status: a finding that is ok but carries a warning still leaves
    // it at 0.
    ok = ok && f.ok;
  }
  // Flushed before the pool closes, so the findings are already out should closing take time.
  std::fflush(stdout);
  db::AttachmentPool::instance().closeAll();
  return ok ? 0 : 1;
}

}  // namespace

std::optional<int> runCommandLine(int argc, char** argv) {
  // The first option recognised decides and the rest are not looked at: "--version --check" prints
  // the version and checks nothing.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("srvdunapedido %s\n", DUNA_VERSION);
      return 0;
    }
    if (arg == "--check") return runCheck();
    // Only a double dash is refused, with status 2; "-platform" passes through for Qt, while
    // "--platform" ends here.
    if (arg.starts_with("--")) {
      std::fprintf(stderr, "srvdunapedido: unknown option %s\n", argv[i]);
      printUsage(stderr);
      return 2;
    }
  }
  return std::nullopt;
}

void reportStartupFindings(const std::filesystem::path& iniFile) {
  std::string lines;
  // A finding not decided yet (printing while the database does not answer) is said
  // by the printer report once it is.
  for (const auto& f : selfCheck(iniFile, false, true))
    if ((!f.ok || f.warning) && !f.pending) lines += "srvdunapedido: " + findingLine(f) + "\n";
  // A single write keeps the report's lines together; with nothing to report it writes zero bytes.
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
}

// The default action of SIGHUP would end the process. An ignored signal stays ignored in programs
// started through exec.
void keepRunningOnHangUp() { std::signal(SIGHUP, SIG_IGN); }

}  // namespace duna
