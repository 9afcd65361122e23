#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace duna {

// What this process saw of its own work, for the manager's page and /metrics/: the
// tickets each printer printed, failed and passed to its backup, the last status each
// printer gave, and the requests answered with their reply times. Kept in memory only:
// it starts empty with the process, and each server behind a balancer holds its own
// part. Process-wide, behind one lock (a few map updates per request).
class Activity {
 public:
  using Clock = std::chrono::system_clock;
  static Activity& instance();

  // What a printer said last, worst first after Ok (the printer status gauge's values).
  enum class PrinterState : int { Ok = 0, NearEnd = 1, PaperOut = 2, CoverOpen = 3, Silent = 4, Error = 5 };
  struct PrinterFigures {
    std::string name;
    uint64_t printed = 0;   // tickets that came out on it
    uint64_t failed = 0;    // tickets it did not print
    uint64_t toBackup = 0;  // of those, tickets its backup printed instead
    PrinterState state = PrinterState::Ok;
    std::string status;        // its words: "pronta", "sem papel", the job's failure
    Clock::time_point statusAt{};  // when it was said; epoch: never
  };
  void ticketPrinted(std::string_view printer);
  void ticketFailed(std::string_view printer, std::string_view why);
  void ticketToBackup(std::string_view printer);
  void printerStatus(std::string_view printer, PrinterState state, std::string_view words);
  std::vector<PrinterFigures> printers() const;

  // Requests, by what they were.
  enum class Kind { Pooler, Orders, Other };
  void request(Kind kind, std::chrono::microseconds took, Clock::time_point at = Clock::now());
  struct ReplyTimes {
    size_t count = 0;
    double p50ms = 0, p95ms = 0;
  };
  // The replies of `kind` answered since `since` (the last kReplySamples of them at most).
  ReplyTimes replyTimes(Kind kind, Clock::time_point since) const;
  // Requests answered in each of the last `minutes` whole minutes before the current
  // one and in the current one, oldest first (at most kMinutesKept).
  struct Minute {
    int64_t epochMinute = 0;
    uint64_t requests = 0;
  };
  std::vector<Minute> requestsPerMinute(size_t minutes, Clock::time_point now = Clock::now()) const;
  // Grows with every ticket, printer status change and order batch answered: a reader
  // sees whether anything worth showing at once changed.
  uint64_t changes() const;

  Clock::time_point startedAt() const { return started_; }

  static constexpr size_t kReplySamples = 20000;
  static constexpr size_t kMinutesKept = 180;

 private:
  Activity() = default;
  PrinterFigures& printer(std::string_view name);  // under the lock

  mutable std::mutex m_;
  const Clock::time_point started_ = Clock::now();
  std::vector<PrinterFigures> printers_;
  struct Sample {
    Clock::time_point at;
    float ms;
  };
  std::deque<Sample> samples_[2];  // Pooler, Orders
  std::deque<Minute> minutes_;
  uint64_t changes_ = 0;
};

// The nearest-rank percentile (0 < percent <= 100) of sorted values: the smallest value
// with at least that share of them at or below it; V{} for none.
template <class V>
V nearestRank(const std::vector<V>& sorted, unsigned percent) {
  if (sorted.empty()) return V{};
  size_t rank = (percent * sorted.size() + 99) / 100;
  if (rank < 1) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return sorted[rank - 1];
}

}  // namespace duna
