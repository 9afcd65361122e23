#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace duna {

// The printing side of the start, beside it so that a printer that is switched off
// does not hold it up: the status of every raw (ESC/POS) printer on stderr, one line
// each; and each printing problem (print system not reachable, a group's printer
// missing, paused or rejecting jobs, a raw printer that cannot print) handed to
// `onProblem`, on the report's thread (the window shows them). While the product
// groups cannot be read (the database does not answer) nothing is said of their
// printers: they are read again every `retry`, and once they can be, what is found
// goes to stderr and `onProblem`. The thread is stopped and joined when the object
// goes (within the status and database time limits).
class PrinterStartReport {
 public:
  using ProblemSink = std::function<void(const std::string& problem)>;
  explicit PrinterStartReport(std::filesystem::path iniFile, ProblemSink onProblem = {},
                              std::chrono::milliseconds retry = std::chrono::seconds(15));
  ~PrinterStartReport();
  PrinterStartReport(const PrinterStartReport&) = delete;
  PrinterStartReport& operator=(const PrinterStartReport&) = delete;

 private:
  void run(const std::filesystem::path& iniFile, const ProblemSink& onProblem, std::chrono::milliseconds retry);

  std::mutex m_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace duna
