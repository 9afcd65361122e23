#pragma once
#include <thread>

namespace duna {

// The status of every raw (ESC/POS) printer on stderr at start, one line each, asked
// beside the start-up so that a printer that is switched off does not hold it up. The
// thread is joined when the object goes (within the status time limit).
class PrinterStartReport {
 public:
  PrinterStartReport();
  ~PrinterStartReport();
  PrinterStartReport(const PrinterStartReport&) = delete;
  PrinterStartReport& operator=(const PrinterStartReport&) = delete;

 private:
  std::thread thread_;
};

}  // namespace duna
