#include "host/printer_start_report.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "base/app_paths.h"
#include "base/ini_file.h"
#include "kitchen/printer_status.h"

namespace duna {

namespace {
// How long the print system may take to list its printers.
constexpr std::chrono::seconds kCupsLimit{5};
}  // namespace

PrinterStartReport::PrinterStartReport()
    : thread_([] {
        try {
          const auto settings = kitchen::readStatusSettings(IniFile(iniPath()));
          kitchen::CupsScheduler cups(kCupsLimit);
          for (const auto& line : kitchen::rawPrinterReport(cups.listPrinters(), settings))
            std::fprintf(stderr, "SrvDunaPedido: printer %s\n", line.c_str());
        } catch (const std::exception&) {
          // No print system to ask: the printer report of the start script says so.
        }
      }) {}

PrinterStartReport::~PrinterStartReport() { thread_.join(); }

}  // namespace duna
