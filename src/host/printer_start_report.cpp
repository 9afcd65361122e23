#include "host/printer_start_report.h"

#include <cstdio>
#include <exception>

#include "base/app_paths.h"
#include "base/ini_file.h"
#include "kitchen/printer_status.h"

namespace duna {

PrinterStartReport::PrinterStartReport()
    : thread_([] {
        try {
          const auto settings = kitchen::readStatusSettings(IniFile(iniPath()));
          for (const auto& line : kitchen::rawPrinterReport(kitchen::listPrinters(), settings))
            std::fprintf(stderr, "SrvDunaPedido: printer %s\n", line.c_str());
        } catch (const std::exception&) {
          // No print system to ask: the printer report of the start script says so.
        }
      }) {}

PrinterStartReport::~PrinterStartReport() { thread_.join(); }

}  // namespace duna
