/*
 * Reads the printers' status settings, asks raw network printers whether they can print, and words
 * the answers as messages. Both ways of asking go through statusAddress, which decides whether and
 * where a printer is asked. Within a request, RequestPrinterStatus remembers replies and busy
 * printers per host and port, so the order of its calls matters: printing() silences ask() for
 * that printer until idle(). The report path keeps no such memory and queries the printers in
 * parallel. The times of near-end warnings are shared by the whole process behind a mutex.
 */
#include "kitchen/printer_status.h"

#include <cctype>
#include <future>
#include <mutex>

#include "base/text_codec.h"

namespace duna::kitchen {

namespace {

// "Prefix.<name>" -> the name, when the key starts with the prefix (letter case aside).
std::optional<std::string> keyName(std::string_view key, std::string_view prefix) {
  // The name must not be empty: "status.Bar" gives "Bar", while a bare "Status." gives nothing.
  if (key.size() <= prefix.size() || !equalsNoCase(key.substr(0, prefix.size()), prefix)) return std::nullopt;
  return std::string(key.substr(prefix.size()));
}

}  // namespace

bool StatusSettings::asks(std::string_view printer) const { return !notAsked.count(printerKey(printer)); }

std::optional<std::string> StatusSettings::backupOf(std::string_view printer) const {
  auto it = backups.find(printerKey(printer));
  if (it == backups.end()) return std::nullopt;
  return it->second;
}

StatusSettings readStatusSettings(const IniFile& ini) {
  StatusSettings s;
  const int32_t ms = ini.readInteger("IMPRESSAO", "EsperaStatusMs", 2000);
  // Zero or a negative setting becomes 1 ms, so the limit is always positive.
  s.limit = std::chrono::milliseconds(std::max(1, ms));
  for (const auto& key : ini.keys("IMPRESSAO")) {
    if (auto name = keyName(key, "Status.")) {
      if (ini.readInteger("IMPRESSAO", key, 1) == 0) s.notAsked.insert(printerKey(*name));
    } else if (auto printer = keyName(key, "Reserva.")) {
      const std::string backup = ini.readString("IMPRESSAO", key, "");
      const std::string k = printerKey(*printer);
      // emplace keeps the first entry when two keys name the same printer in different letter
      // case.
      if (!backup.empty() && printerKey(backup) != k) s.backups.emplace(k, backup);
    }
  }
  return s;
}

std::optional<SocketAddress> statusAddress(const Printer& printer, const StatusSettings& settings) {
  if (!printer.raw || !settings.asks(printer.name)) return std::nullopt;
  return socketDevice(printer.deviceUri);
}

// Each call may take the full configured limit; RequestPrinterStatus::ask is the variant that also
// respects a request's deadline.
std::optional<StatusReply> askPrinterStatus(const Printer& printer, const StatusSettings& settings) {
  const auto where = statusAddress(printer, settings);
  if (!where) return std::nullopt;
  return askEscPosStatus(*where, settings.limit);
}

namespace {

// One printer, whatever its queue: host names compare without letter case.
std::string endpointKey(const SocketAddress& where) {
  std::string host = where.host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break keeps host and port apart: host "BAR" with port 9100 becomes "bar", a line
  // break, "9100".
  return host + "\n" + std::to_string(where.port);
}

// A printer on the network answers its status in milliseconds: one that takes this
// long is slow.
constexpr auto kSlowAnswer = std::chrono::milliseconds(500);
// What a query still gets once the request's time is spent: a printer that answers
// does so well within it, and one that does not is asked once in the request.
constexpr auto kQueryFloor = std::chrono::milliseconds(1000);

}  // namespace

// The settings are kept by reference, so they must outlive this object.
RequestPrinterStatus::RequestPrinterStatus(const StatusSettings& settings, Clock::time_point deadline)
    : settings_(settings), deadline_(deadline) {}

RequestPrinterStatus::Clock::duration RequestPrinterStatus::slowAnswer() const {
  // With a limit of 200 ms the threshold is 200 ms, so a reply that used up the limit still counts
  // as slow.
  return std::min<Clock::duration>(kSlowAnswer, settings_.limit);
}

std::optional<StatusReply> RequestPrinterStatus::ask(const Printer& printer) {
  const auto where = statusAddress(printer, settings_);
  if (!where) return std::nullopt;
  Known& known = printers_[endpointKey(*where)];
  // Busy is tested before the standing answer, so a printer with a ticket in progress yields
  // nothing even if an earlier reply was kept.
  if (known.busy) return std::nullopt;
  if (known.stands) return known.stands;
  const auto start = Clock::now();
  // A deadline passed 300 ms ago gives max(-300, 1000) = 1000 ms; the configured limit still caps
  // that below, so a limit of 400 ms gives 400.
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - start), kQueryFloor);
  StatusReply reply = askEscPosStatus(*where, std::min(settings_.limit, left));
  // A failure, or an answer that took (nearly) the whole limit, stands for the request.
  if (!reply.status || Clock::now() - start >= slowAnswer()) known.stands = reply;
  return reply;
}

void RequestPrinterStatus::printing(const Printer& printer) {
  if (const auto where = statusAddress(printer, settings_)) printers_[endpointKey(*where)].busy = true;
}

void RequestPrinterStatus::idle(const Printer& printer) {
  // Only the busy flag is cleared: a silent or slow answer kept earlier still stands.
  if (const auto where = statusAddress(printer, settings_)) printers_[endpointKey(*where)].busy = false;
}

std::vector<RawPrinterState> rawPrinterStates(const std::vector<Printer>& printers, const StatusSettings& settings) {
  struct Asked {
    const Printer* printer;
    std::future<std::optional<StatusReply>> reply;
  };
  std::vector<Asked> asked;
  for (const auto& p : printers)
    if (p.raw && socketDevice(p.deviceUri))
      asked.push_back({&p, std::async(std::launch::async, [&p, &settings] { return askPrinterStatus(p, settings); })});
  std::vector<RawPrinterState> states;
  for (auto& a : asked) {
    // Waiting in list order keeps the states in the order of the printers, whichever answers
    // first; an exception thrown by a query surfaces here.
    const auto reply = a.reply.get();
    RawPrinterState st{a.printer->name, a.printer->deviceUri, {}, true};
    // The list holds only raw queues with a socket address, so no reply can only mean that asking
    // is turned off. Such a printer stays ready, since nothing is known against it.
    if (!reply) {
      st.state = "não consultada (Status." + a.printer->name + "=0)";
    } else if (std::string problem = reply->problem(); !problem.empty()) {
      st.state = std::move(problem);
      st.ready = false;
    } else {
      st.state = reply->status->paperNearEnd() ? "pronta, com pouco papel" : "pronta";
    }
    states.push_back(std::move(st));
  }
  return states;
}

std::vector<std::string> rawPrinterReport(const std::vector<Printer>& printers, const StatusSettings& settings) {
  std::vector<std::string> lines;
  for (const auto& st : rawPrinterStates(printers, settings)) lines.push_back(st.line());
  return lines;
}

std::string notReadyMessage(std::string_view printer, std::string_view problem) {
  return "A impressora \"" + std::string(printer) + "\" não pode imprimir: " + std::string(problem);
}

std::string afterTicketMessage(std::string_view printer, std::string_view problem) {
  return "A impressora \"" + std::string(printer) + "\" recebeu o ticket, mas depois respondeu: " +
         std::string(problem) + "; o próximo ticket não sairá nela até que seja atendida";
}

std::string backupPrintedMessage(std::string_view backup) {
  return "O ticket saiu na impressora reserva \"" + std::string(backup) + "\"";
}

std::string backupFailedMessage(std::string_view backup, std::string_view why) {
  return "A impressora reserva \"" + std::string(backup) + "\" também falhou: " + std::string(why);
}

std::string backupMissingMessage(std::string_view backup) {
  return "A impressora reserva \"" + std::string(backup) + "\" não está na lista de impressoras";
}

std::string nearEndMessage(std::string_view printer) {
  return "A impressora \"" + std::string(printer) + "\" está com pouco papel: troque a bobina";
}

bool nearEndWarningDue(std::string_view printer, std::chrono::steady_clock::time_point now) {
  static std::mutex lock;
  static std::map<std::string, std::chrono::steady_clock::time_point> lastWarning;
  std::lock_guard guard(lock);
  const std::string key = printerKey(printer);
  auto it = lastWarning.find(key);
  // A refused call leaves the stored time alone, so the hour runs from the last warning granted:
  // true at 10:00, false at 10:59, true at 11:00. Test and update share one lock, so of two
  // simultaneous calls for a printer only one gets true.
  if (it != lastWarning.end() && now - it->second < kNearEndWarningEvery) return false;
  lastWarning[key] = now;
  return true;
}

}  // namespace duna::kitchen
