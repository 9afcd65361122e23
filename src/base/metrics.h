#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duna {

// What the server counts for its operator, read as Prometheus text. Counters only grow;
// a gauge is read when the text is written. Process-wide, lock-free for the counters.
class Metrics {
 public:
  static Metrics& instance();

  struct Counter {
    std::atomic<uint64_t> value{0};
    void add(uint64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
  };

  Counter ordersStored;          // orders written by postpedido
  Counter orderRequestsRefused;  // postpedido requests that stored nothing
  Counter ordersResentChanged;   // orders stored again: same handheld code and seller, other values
  Counter ticketsPrinted;        // kitchen tickets whose job came out
  Counter ticketsFailed;         // items that could not be printed
  Counter poolerFailures;        // pooler commands that answered Error true
  Counter tlsHandshakes;         // HTTPS handshakes completed, resumed ones included
  Counter tlsResumed;            // of them, those that resumed a session (ticket)
  std::atomic<int64_t> bodyBytesHeld{0};  // request bodies read or being read

  // Every reply sent, by its status code.
  void countReply(int status);

  // A value read when the text is written (e.g. attachments kept by the pool).
  void addGauge(std::string name, std::string help, std::function<double()> read);
  // Counters told apart by one label (e.g. per kitchen screen), read when the text is
  // written: each pair is the label's value and the count.
  using LabeledCounts = std::vector<std::pair<std::string, uint64_t>>;
  void addLabeledCounter(std::string name, std::string help, std::string label, std::function<LabeledCounts()> read);

  // Gauges told apart by one label (e.g. per printer), read when the text is written.
  using LabeledValues = std::vector<std::pair<std::string, double>>;
  void addLabeledGauge(std::string name, std::string help, std::string label, std::function<LabeledValues()> read);

  // Observations counted in buckets, per value of one label (e.g. seconds per screen).
  class Histogram {
   public:
    explicit Histogram(std::vector<double> upperBounds) : bounds_(std::move(upperBounds)) {}
    void observe(std::string_view labelValue, double v);
    struct Series {
      std::vector<uint64_t> cumulative;  // per bound, then +Inf
      double sum = 0;
      uint64_t count = 0;
    };
    std::map<std::string, Series> read() const;
    const std::vector<double>& bounds() const { return bounds_; }

   private:
    const std::vector<double> bounds_;
    mutable std::mutex m_;
    std::map<std::string, Series> series_;
  };
  void addHistogram(std::string name, std::string help, std::string label, std::shared_ptr<const Histogram> h);

  // All of the above in the Prometheus text format (version 0.0.4).
  std::string prometheusText() const;

 private:
  Metrics() = default;
  std::atomic<uint64_t> replies_[600] = {};
};

// One line on stderr (the journal's) for a failure: its lines joined by " | ".
// Never pass it a password or an Authorization header.
void reportFailureLine(std::string_view what);

}  // namespace duna
