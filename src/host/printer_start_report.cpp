#include "host/printer_start_report.h"

#include <cstdio>
#include <exception>

#include "base/ini_file.h"
#include "host/self_check.h"
#include "kitchen/printer_status.h"

namespace duna {

namespace {
// How long the print system may take to list its printers.
constexpr std::chrono::seconds kCupsLimit{5};
}  // namespace

PrinterStartReport::PrinterStartReport(std::filesystem::path iniFile, ProblemSink onProblem,
                                       std::chrono::milliseconds retry)
    : thread_([this, iniFile = std::move(iniFile), onProblem = std::move(onProblem), retry] {
        run(iniFile, onProblem, retry);
      }) {}

PrinterStartReport::~PrinterStartReport() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
}

void PrinterStartReport::run(const std::filesystem::path& iniFile, const ProblemSink& onProblem,
                             std::chrono::milliseconds retry) {
  // The groups' printers as --check sees them (its stderr line came with the start's
  // findings, unless it was not decided then).
  Finding printing = checkPrinting(iniFile);
  if (!printing.ok && onProblem) onProblem(printing.text);
  try {
    const auto settings = kitchen::readStatusSettings(IniFile(iniFile));
    kitchen::CupsScheduler cups(kCupsLimit);
    for (const auto& st : kitchen::rawPrinterStates(queuesTakingJobs(cups.listPrinters()), settings)) {
      std::fprintf(stderr, "SrvDunaPedido: printer %s\n", st.line().c_str());
      if (!st.ready && onProblem) onProblem(st.line());
    }
  } catch (const std::exception&) {
    // No print system to ask: the printing finding says so.
  }
  while (printing.pending) {
    {
      std::unique_lock lock(m_);
      if (stopped_.wait_for(lock, retry, [this] { return stop_; })) return;
    }
    printing = checkPrinting(iniFile);
    if (printing.pending) continue;
    if (!printing.ok || printing.warning) {
      std::fprintf(stderr, "srvdunapedido: %s\n", findingLine(printing).c_str());
      std::fflush(stderr);
    }
    if (!printing.ok && onProblem) onProblem(printing.text);
  }
}

}  // namespace duna
