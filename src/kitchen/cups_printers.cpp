#include "kitchen/cups_printers.h"

#include <QString>
#include <cups/cups.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "base/url_coding.h"

namespace duna::kitchen {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRawModel = "Local Raw Printer";
constexpr const char* kUnreachable = "O serviço de impressão (CUPS) não respondeu: ";
// How often a wait on the scheduler's socket looks at its deadline.
constexpr double kWaitSlice = 0.1;
constexpr auto kFirstPoll = std::chrono::milliseconds(5);
constexpr auto kMaxPoll = std::chrono::milliseconds(50);
constexpr auto kFollowMargin = std::chrono::seconds(3);

std::string lastCupsError() {
  const char* s = cupsLastErrorString();
  return s && *s ? s : "erro " + std::to_string(static_cast<int>(cupsLastError()));
}

// The scheduler could not be talked to (as opposed to an answer that refuses).
bool linkFailed() {
  const ipp_status_t st = cupsLastError();
  return st == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || st == IPP_STATUS_ERROR_INTERNAL;
}

std::string jobName(const std::string& printer, int id) {
  return "O trabalho " + std::to_string(id) + " da impressora \"" + printer + "\"";
}

struct IppResponse {
  ipp_t* ipp = nullptr;
  ~IppResponse() { ippDelete(ipp); }
};

std::string jobUri(int id) { return "ipp://localhost/jobs/" + std::to_string(id); }

// A queue's resource on the scheduler: the name percent-encoded, since a queue name
// may hold any UTF-8 letter ("Confeitaria-Pão"), which a URI must not carry as it is.
std::string printerResource(const std::string& printer) { return "/printers/" + percentEncode(printer); }
std::string printerUri(const std::string& printer) { return "ipp://localhost" + printerResource(printer); }

// Why the scheduler's address cannot be connected to, in the system's words
// (Connection refused, No such file or directory): libcups keeps only its own summary.
// Nothing when it can be.
std::optional<std::string> connectFailure(const char* server, int port, int waitMs) {
  const std::string service = std::to_string(port);
  http_addrlist_t* list = httpAddrGetList(server, AF_UNSPEC, service.c_str());
  if (!list) return "endereço desconhecido: " + std::string(server);
  int err = 0;
  for (http_addrlist_t* a = list; a && !err; a = a->next) {
    const int fd = ::socket(httpAddrFamily(&a->addr), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      break;
    }
    if (::connect(fd, &a->addr.addr, static_cast<socklen_t>(httpAddrLength(&a->addr))) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        err = ::poll(&p, 1, waitMs) > 0 ? 0 : ETIMEDOUT;
        socklen_t len = sizeof err;
        if (!err) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    ::close(fd);
  }
  httpAddrFreeList(list);
  if (!err) return std::nullopt;
  return std::strerror(err);
}

}  // namespace

CupsScheduler::CupsScheduler(std::chrono::milliseconds callLimit) : limit_(callLimit) {}

CupsScheduler::~CupsScheduler() {
  if (http_) httpClose(http_);
}

int CupsScheduler::keepWaiting(http_t*, void* self) {
  auto* s = static_cast<CupsScheduler*>(self);
  if (Clock::now() < s->callDeadline_) return 1;
  s->timedOut_ = true;
  return 0;
}

void CupsScheduler::setBudget(Clock::time_point deadline, std::chrono::milliseconds floor) {
  budget_ = deadline;
  floor_ = floor;
}

void CupsScheduler::beginCall(Clock::time_point cap) {
  if (down_) throw PrintError(*down_);
  timedOut_ = false;
  const auto now = Clock::now();
  const auto budget = budget_ == Clock::time_point::max() ? budget_ : std::max(budget_, now + floor_);
  callDeadline_ = std::min({now + limit_, cap, budget});
}

void CupsScheduler::unreachable(const std::string& reason) {
  down_ = kUnreachable + (timedOut_ ? std::string("nenhuma resposta no tempo de espera") : reason);
  if (http_) {
    httpClose(http_);  // mid-request: its state is unknown
    http_ = nullptr;
  }
  throw PrintError(*down_);
}

http_t* CupsScheduler::link() {
  if (http_) return http_;
  // Made without connecting (0 ms), then connected under the call's limit.
  const char* server = cupsServer();
  const int port = ippPort();
  http_ = httpConnect2(server, port, nullptr, AF_UNSPEC, cupsEncryption(), 1, 0, nullptr);
  if (!http_) unreachable(lastCupsError());
  // A connect that libcups gives up on while the address itself takes connections
  // (seen now and then with two requests connecting at once) is tried again.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(callDeadline_ - Clock::now()).count();
    int cancel = 0;
    if (httpReconnect2(http_, static_cast<int>(std::max<long long>(left, 1)), &cancel) == 0) break;
    const auto why = connectFailure(server, port, static_cast<int>(std::clamp<long long>(left, 1, 1000)));
    if (why || Clock::now() >= callDeadline_) {
      timedOut_ = !why;
      unreachable(why.value_or(""));
    }
    std::this_thread::sleep_for(kFirstPoll);
  }
  httpSetTimeout(http_, kWaitSlice, &CupsScheduler::keepWaiting, this);
  return http_;
}

// Asked with CUPS-Get-Printers on this conversation's connection: cupsGetDests2()
// also reads option files and its result says nothing when two threads list at once.
std::vector<Printer> listPrinters(std::chrono::milliseconds callLimit) {
  CupsScheduler cups(callLimit);
  return cups.listPrinters();
}

ipp_t* CupsScheduler::exchange(const std::function<ipp_t*()>& build, const std::string& resource) {
  for (int attempt = 0;; ++attempt) {
    http_t* http = link();
    ipp_t* resp = cupsDoRequest(http, build(), resource.c_str());
    if (resp || timedOut_ || attempt >= 3 || !linkFailed() || Clock::now() >= callDeadline_) return resp;
    httpClose(http_);
    http_ = nullptr;
    std::this_thread::sleep_for(kFirstPoll * (attempt + 1));
  }
}

std::vector<Printer> CupsScheduler::listPrinters() {
  beginCall();
  IppResponse resp{exchange(
      [] {
        ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        const char* wanted[] = {"printer-name", "printer-make-and-model", "device-uri", "printer-state",
                                "printer-is-accepting-jobs"};
        ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5, nullptr, wanted);
        return req;
      },
      "/")};
  if (timedOut_ || (!resp.ipp && linkFailed())) unreachable(lastCupsError());
  std::vector<Printer> out;
  if (!resp.ipp || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return out;  // no queue at all
    unreachable(lastCupsError());
  }
  // The printers follow one another, each group of attributes ended by a separator.
  Printer current;
  bool named = false;
  for (ipp_attribute_t* a = ippFirstAttribute(resp.ipp);; a = ippNextAttribute(resp.ipp)) {
    if (!a || !ippGetName(a)) {
      if (named) out.push_back(current);
      current = {};
      named = false;
      if (!a) break;
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    const std::string name = ippGetName(a);
    if (name == "printer-name") {
      current.name = ippGetString(a, 0, nullptr);
      named = true;
    } else if (name == "printer-make-and-model") {
      const char* model = ippGetString(a, 0, nullptr);
      current.raw = model && std::strcmp(model, kRawModel) == 0;
    } else if (name == "device-uri") {
      const char* uri = ippGetString(a, 0, nullptr);
      current.deviceUri = uri ? uri : "";
    } else if (name == "printer-state") {
      current.paused = ippGetInteger(a, 0) == IPP_PSTATE_STOPPED;
    } else if (name == "printer-is-accepting-jobs") {
      current.accepting = ippGetBoolean(a, 0) != 0;
    }
  }
  return out;
}

// The job is made with an IPP request of our own on this conversation's connection:
// cupsCreateJob() would look the queue up on a connection of its own, where no time
// limit holds.
int CupsScheduler::submit(const std::string& printer, std::string_view document, const std::string& format,
                          const std::string& title, const std::map<std::string, std::string>& options) {
  beginCall();
  const std::string resource = printerResource(printer);
  const std::string uri = printerUri(printer);
  auto refused = [&] {
    if (timedOut_ || linkFailed()) unreachable(lastCupsError());
    throw PrintError("A impressora \"" + printer + "\" recusou o trabalho: " + lastCupsError());
  };

  auto create = [&] {
    ipp_t* req = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    cups_option_t* opts = nullptr;
    int numOpts = 0;
    for (const auto& [k, v] : options) numOpts = cupsAddOption(k.c_str(), v.c_str(), numOpts, &opts);
    cupsEncodeOptions2(req, numOpts, opts, IPP_TAG_JOB);
    cupsFreeOptions(numOpts, opts);
    return req;
  };
  int id = 0;
  {
    IppResponse resp{exchange(create, resource)};
    if (resp.ipp && cupsLastError() <= IPP_STATUS_OK_CONFLICTING)
      if (ipp_attribute_t* a = ippFindAttribute(resp.ipp, "job-id", IPP_TAG_INTEGER)) id = ippGetInteger(a, 0);
  }
  if (id <= 0) refused();

  http_t* http = link();
  bool sent = cupsStartDocument(http, printer.c_str(), id, title.c_str(), format.c_str(), 1) == HTTP_STATUS_CONTINUE;
  sent = sent && cupsWriteRequestData(http, document.data(), document.size()) == HTTP_STATUS_CONTINUE;
  sent = cupsFinishDocument(http, printer.c_str()) <= IPP_STATUS_OK_CONFLICTING && sent;
  if (!sent) {
    if (timedOut_ || linkFailed()) unreachable(lastCupsError());
    const std::string why = lastCupsError();
    cancelJob(id);
    throw PrintError("A impressora \"" + printer + "\" recusou o trabalho: " + why);
  }
  return id;
}

JobOutcome CupsScheduler::followJob(const std::string& printer, int id, Clock::time_point until) {
  auto fail = [&](std::string why, bool cancel) {
    if (cancel) cancelJob(id);
    return JobOutcome{false, false, std::move(why)};
  };
  // While a job is followed, a scheduler that stops answering costs at most the
  // margin past the end of the following.
  const Clock::time_point cap = until + kFollowMargin;
  auto poll = kFirstPoll;
  for (;;) {
    beginCall(cap);
    IppResponse resp{exchange(
        [id] {
          ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
          ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri(id).c_str());
          ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
          const char* wanted[] = {"job-state"};
          ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, wanted);
          return req;
        },
        "/")};
    if (timedOut_ || (!resp.ipp && linkFailed())) unreachable(lastCupsError());
    // A job the scheduler no longer knows has left its history after it ended.
    ipp_attribute_t* attr = resp.ipp ? ippFindAttribute(resp.ipp, "job-state", IPP_TAG_ENUM) : nullptr;
    if (!attr) return {true, true, {}};
    const auto state = static_cast<ipp_jstate_t>(ippGetInteger(attr, 0));
    switch (state) {
      case IPP_JSTATE_COMPLETED: return {true, true, {}};
      case IPP_JSTATE_ABORTED: return fail(jobName(printer, id) + " foi abortado pelo serviço de impressão", false);
      case IPP_JSTATE_CANCELED: return fail(jobName(printer, id) + " foi cancelado", false);
      case IPP_JSTATE_STOPPED: return fail(jobName(printer, id) + " parou; foi cancelado", true);
      default: break;
    }
    // Pending, held or processing: waiting on a stopped queue is a failure.
    beginCall(cap);
    IppResponse presp{exchange(
        [&printer] {
          ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
          ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(printer).c_str());
          ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
          const char* wanted[] = {"printer-state"};
          ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, wanted);
          return req;
        },
        "/")};
    if (timedOut_ || (!presp.ipp && linkFailed())) unreachable(lastCupsError());
    ipp_attribute_t* pst = presp.ipp ? ippFindAttribute(presp.ipp, "printer-state", IPP_TAG_ENUM) : nullptr;
    const bool stopped = pst && ippGetInteger(pst, 0) == IPP_PSTATE_STOPPED;
    if (stopped) return fail(jobName(printer, id) + " ficou parado na fila, que está parada; foi cancelado", true);
    // On a working queue: CUPS delivers it.
    if (Clock::now() >= until) return {true, false, {}};
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, until - Clock::now()));
    poll = std::min(poll * 2, kMaxPoll);
  }
}

void CupsScheduler::cancelJob(int id) {
  if (down_) return;
  try {
    beginCall();
    IppResponse resp{exchange(
        [id] {
          ipp_t* req = ippNewRequest(IPP_OP_CANCEL_JOB);
          ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri(id).c_str());
          ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
          return req;
        },
        "/")};
    if (timedOut_) unreachable(lastCupsError());
  } catch (const PrintError&) {
    // The scheduler stopped answering: the job's failure is reported all the same.
  }
}

std::string printerKey(std::string_view name) {
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toUpper().toStdString();
}

bool samePrinterName(std::string_view a, std::string_view b) { return printerKey(a) == printerKey(b); }

}  // namespace duna::kitchen
