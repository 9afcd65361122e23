#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
};

// The destinations of the CUPS scheduler (local queues and those of the CUPS servers
// it knows), read afresh. Throws PrintError when the scheduler cannot be reached: an
// empty list then says nothing about which printers exist.
std::vector<Printer> listPrinters();

// Sends a file to a queue with cupsPrintFile; returns the job id. Throws PrintError
// with CUPS's reason when the queue refuses it (unknown queue, not accepting jobs).
int submitFile(const std::string& printer, const std::string& path, const std::string& title,
               const std::map<std::string, std::string>& options);

// A submitted job and how long it is followed.
struct FollowedJob {
  std::string printer;
  int id = 0;
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::string> failure;  // set by followJobs
};

// Follows the jobs until each has completed, failed, or passed its deadline. A job
// aborted or cancelled, stopped, or waiting on a stopped queue fails, and a job still
// queued is cancelled so that it cannot come out later; one still pending or processing
// on a working queue at its deadline counts as printed (CUPS delivers it). So does one
// queued on a working queue where another of these jobs has already come out: the
// queue has shown that it delivers, and waiting for every job of a long table queued
// one behind the other would hold the reply for seconds.
void followJobs(std::vector<FollowedJob*>& jobs);

}  // namespace duna::kitchen
