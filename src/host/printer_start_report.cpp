#include "host/printer_start_report.h"

#include <chrono>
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

PrinterStartReport::PrinterStartReport(std::filesystem::path iniFile, ProblemSink onProblem)
    : thread_([iniFile = std::move(iniFile), onProblem = std::move(onProblem)] {
        if (onProblem) {
          // The groups' printers as --check sees them (its stderr line came at start).
          if (const Finding printing = checkPrinting(iniFile); !printing.ok) onProblem(printing.text);
        }
        try {
          const auto settings = kitchen::readStatusSettings(IniFile(iniFile));
          kitchen::CupsScheduler cups(kCupsLimit);
          for (const auto& st : kitchen::rawPrinterStates(cups.listPrinters(), settings)) {
            std::fprintf(stderr, "SrvDunaPedido: printer %s\n", st.line().c_str());
            if (!st.ready && onProblem) onProblem(st.line());
          }
        } catch (const std::exception&) {
          // No print system to ask: the printing finding says so.
        }
      }) {}

PrinterStartReport::~PrinterStartReport() { thread_.join(); }

}  // namespace duna
