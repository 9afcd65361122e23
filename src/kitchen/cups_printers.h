#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <cups/cups.h>

namespace duna::kitchen {

// A failure of the print system, with the message the operator sees.
class PrintError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A CUPS destination as the print system lists it now.
struct Printer {
  std::string name;
  bool raw = false;  // no driver: gets the printer's own language (ESC/POS)
  std::string deviceUri;  // where the queue sends its jobs; empty for another server's queue
  bool paused = false;    // stopped (cupsdisable): jobs wait on it
  bool accepting = true;  // false: it refuses new jobs (cupsreject)
};

// The destinations of the CUPS scheduler (local queues and those of the CUPS servers
// it knows), read afresh on a conversation of their own (see CupsScheduler), each call
// bounded by `callLimit`. Throws PrintError when the scheduler cannot be reached: an
// empty list then says nothing about which printers exist.
std::vector<Printer> listPrinters(std::chrono::milliseconds callLimit = std::chrono::seconds(8));

// Two printer names the same as the ticket rules compare them: upper-cased with
// Unicode rules, untrimmed, character for character.
bool samePrinterName(std::string_view a, std::string_view b);
// A printer name upper-cased as those rules compare names: the key of maps by printer.
std::string printerKey(std::string_view name);

// What became of a job that was followed.
struct JobOutcome {
  bool printed = false;
  bool sent = false;    // printed, and CUPS has finished sending it (completed)
  std::string failure;  // why not, when not printed
};

// One conversation with the CUPS scheduler (CUPS_SERVER, or the system's), in which
// every call ends within `callLimit`: connecting, listing, submitting, asking for a
// job, cancelling. A scheduler that does not answer within the limit fails that call
// with PrintError, and every later call of the same conversation at once: one frozen
// scheduler costs a request one limit, not one per item. Used by one thread.
class CupsScheduler {
 public:
  explicit CupsScheduler(std::chrono::milliseconds callLimit);
  ~CupsScheduler();
  CupsScheduler(const CupsScheduler&) = delete;
  CupsScheduler& operator=(const CupsScheduler&) = delete;

  // The destinations (local queues and those of the CUPS servers this one knows),
  // read afresh.
  std::vector<Printer> listPrinters();

  // Sends one document to a queue; returns the job id. Throws PrintError with CUPS's
  // reason when the queue refuses it (unknown queue, not accepting jobs).
  int submit(const std::string& printer, std::string_view document, const std::string& format,
             const std::string& title, const std::map<std::string, std::string>& options);

  // Follows a job until it has come out, failed, or `until` has passed. Aborted,
  // cancelled, stopped, or waiting on a stopped queue is a failure, and a job still
  // queued is then cancelled so that it cannot come out later as a duplicate. Still
  // pending or processing on a working queue at `until` counts as printed (CUPS
  // delivers it). Throws PrintError when the scheduler stops answering.
  JobOutcome followJob(const std::string& printer, int id, std::chrono::steady_clock::time_point until);

  // Cancels a job; a failure to do so is not reported.
  void cancelJob(int id);

  // Every later call ends by `deadline` (the request's time), yet gets at least
  // `floor` when less is left: work that does not wait still gets done, and a
  // scheduler that stopped answering costs one call at most (see above).
  void setBudget(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds floor);

 private:
  http_t* link();
  // One IPP exchange on the conversation's connection; the request is built by
  // `build`. One that fails without an answer while time is left (libcups then
  // reports an internal error; seen now and then when two requests talk to the
  // scheduler at once) is made again (up to three times) on a fresh connection.
  ipp_t* exchange(const std::function<ipp_t*()>& build, const std::string& resource);
  [[noreturn]] void unreachable(const std::string& reason);
  void beginCall(std::chrono::steady_clock::time_point cap = std::chrono::steady_clock::time_point::max());
  static int keepWaiting(http_t* http, void* self);

  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point budget_ = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds floor_{0};
  std::chrono::steady_clock::time_point callDeadline_;
  http_t* http_ = nullptr;
  bool timedOut_ = false;
  std::optional<std::string> down_;  // the message every call gives once it stopped answering
};

}  // namespace duna::kitchen
