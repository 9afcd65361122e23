#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace duna {

// The printing side of the start, beside it so that a printer that is switched off
// does not hold it up: the status of every raw (ESC/POS) printer on stderr, one line
// each; and each printing problem (print system not reachable, a group's printer
// missing, paused or rejecting jobs, a raw printer that cannot print) handed to
// `onProblem`, on the report's thread (the window shows them). The thread is joined
// when the object goes (within the status and database time limits).
class PrinterStartReport {
 public:
  using ProblemSink = std::function<void(const std::string& problem)>;
  explicit PrinterStartReport(std::filesystem::path iniFile, ProblemSink onProblem = {});
  ~PrinterStartReport();
  PrinterStartReport(const PrinterStartReport&) = delete;
  PrinterStartReport& operator=(const PrinterStartReport&) = delete;

 private:
  std::thread thread_;
};

}  // namespace duna
