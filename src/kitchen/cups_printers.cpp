#include "kitchen/cups_printers.h"

#include <cups/cups.h>

#include <cstring>
#include <set>
#include <thread>

namespace duna::kitchen {

namespace {

constexpr const char* kRawModel = "Local Raw Printer";
constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::string lastCupsError() {
  const char* s = cupsLastErrorString();
  return s && *s ? s : "erro " + std::to_string(static_cast<int>(cupsLastError()));
}

bool schedulerUnreachable() {
  const ipp_status_t st = cupsLastError();
  return st == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || st == IPP_STATUS_ERROR_INTERNAL;
}

std::string unreachableMessage() {
  return "O serviço de impressão (CUPS) não respondeu: " + lastCupsError();
}

// Job states of one queue by id: the active ones, or the ended ones; nothing when the
// scheduler does not answer.
std::optional<std::map<int, ipp_jstate_t>> jobStates(const std::string& printer, int which) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer.c_str(), 0, which);
  if (n <= 0 && schedulerUnreachable()) return std::nullopt;
  std::map<int, ipp_jstate_t> states;
  for (int i = 0; i < n; ++i) states[jobs[i].id] = jobs[i].state;
  cupsFreeJobs(n, jobs);
  return states;
}

bool queueStopped(const std::string& printer) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  if (!dest) return false;
  const char* st = cupsGetOption("printer-state", dest->num_options, dest->options);
  const bool stopped = st && std::atoi(st) == IPP_PSTATE_STOPPED;
  cupsFreeDests(1, dest);
  return stopped;
}

std::string jobName(const FollowedJob& j) {
  return "O trabalho " + std::to_string(j.id) + " da impressora \"" + j.printer + "\"";
}

}  // namespace

std::vector<Printer> listPrinters() {
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  if (n == 0 && schedulerUnreachable()) throw PrintError(unreachableMessage());
  std::vector<Printer> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (dests[i].instance) continue;  // lpoptions instances share their queue's name
    const char* model = cupsGetOption("printer-make-and-model", dests[i].num_options, dests[i].options);
    const char* uri = cupsGetOption("device-uri", dests[i].num_options, dests[i].options);
    out.push_back({dests[i].name, model && std::strcmp(model, kRawModel) == 0, uri ? uri : ""});
  }
  cupsFreeDests(n, dests);
  return out;
}

int submitFile(const std::string& printer, const std::string& path, const std::string& title,
               const std::map<std::string, std::string>& options) {
  cups_option_t* opts = nullptr;
  int numOpts = 0;
  for (const auto& [k, v] : options) numOpts = cupsAddOption(k.c_str(), v.c_str(), numOpts, &opts);
  const int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, printer.c_str(), path.c_str(), title.c_str(), numOpts, opts);
  cupsFreeOptions(numOpts, opts);
  if (id <= 0) {
    if (schedulerUnreachable()) throw PrintError(unreachableMessage());
    throw PrintError("A impressora \"" + printer + "\" recusou o trabalho: " + lastCupsError());
  }
  return id;
}

void followJobs(std::vector<FollowedJob*>& jobs) {
  std::vector<FollowedJob*> open(jobs.begin(), jobs.end());
  auto fail = [](FollowedJob& j, std::string why, bool cancel) {
    if (cancel) cupsCancelJob2(CUPS_HTTP_DEFAULT, j.printer.c_str(), j.id, 0);
    j.failure = std::move(why);
  };
  // Queues on which one of these jobs has come out: they deliver, so the jobs queued
  // behind it need not be waited for while the queue keeps working.
  std::set<std::string> delivering;
  while (!open.empty()) {
    std::set<std::string> printers;
    for (auto* j : open) printers.insert(j->printer);
    std::vector<FollowedJob*> still;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& printer : printers) {
      // A scheduler that stops answering while jobs are followed has them in its
      // spool: they wait for their deadline and then count as printed.
      const auto active = jobStates(printer, CUPS_WHICHJOBS_ACTIVE);
      std::optional<std::map<int, ipp_jstate_t>> ended;
      std::optional<bool> stopped;
      for (auto* j : open) {
        if (j->printer != printer) continue;
        if (!active) {
          if (now < j->deadline) still.push_back(j);
          continue;
        }
        auto it = active->find(j->id);
        if (it == active->end()) {
          if (!ended) ended = jobStates(printer, CUPS_WHICHJOBS_COMPLETED);
          if (!ended) {
            if (now < j->deadline) still.push_back(j);
            continue;
          }
          auto e = ended->find(j->id);
          if (e != ended->end() && e->second == IPP_JSTATE_ABORTED)
            fail(*j, jobName(*j) + " foi abortado pelo serviço de impressão", false);
          else if (e != ended->end() && e->second == IPP_JSTATE_CANCELED)
            fail(*j, jobName(*j) + " foi cancelado", false);
          else
            delivering.insert(printer);
          continue;  // completed (or already purged from the history)
        }
        if (it->second == IPP_JSTATE_STOPPED) {
          fail(*j, jobName(*j) + " parou; foi cancelado", true);
          continue;
        }
        if (it->second == IPP_JSTATE_PENDING || it->second == IPP_JSTATE_HELD || it->second == IPP_JSTATE_PROCESSING) {
          if (!stopped) stopped = queueStopped(printer);
          if (*stopped) {
            fail(*j, jobName(*j) + " ficou parado na fila, que está parada; foi cancelado", true);
            continue;
          }
        }
        // On a working queue: CUPS delivers it.
        if (now >= j->deadline || delivering.count(printer)) continue;
        still.push_back(j);
      }
    }
    open.swap(still);
    if (!open.empty()) std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace duna::kitchen
