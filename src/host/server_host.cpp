/*
 * Turns the configuration file into a running HTTP service. Construction reads the settings, opens
 * the certificate and wires the request modules, probes, metrics and page paths into the service,
 * but opens no port: that waits for start, which sets the port and activates. One live feed is
 * shared by the request modules and the screen paths, and one probe state by the health and ready
 * answers and the manager's page. Shutdown goes through drain, which waits up to a grace period,
 * or through stop or the destructor, which deactivate directly.
 */
#include "host/server_host.h"

#include "base/app_paths.h"
#include "base/error_log.h"
#include "base/metrics.h"
#include "db/attachment_pool.h"
#include "host/dtm_srv_rdw.h"
#include "base/ini_file.h"
#include "host/self_check.h"
#include "db/ini_settings.h"
#include "kitchen/cups_printers.h"
#include <unistd.h>

#include "base/activity.h"
#include "panel/panel_feed.h"
#include "panel/panel_paths.h"
#include "screens/live_feed.h"
#include "screens/prep_times.h"
#include "screens/screen_counters.h"
#include "screens/screen_paths.h"
#include "base/text_codec.h"
#include "db/ini_settings.h"
#include "host/https_setup.h"
#include "host/probe_state.h"
#include "kitchen/imprimi_itens.h"

namespace duna {

namespace {

// The paths of the screens and of the manager's page, each asked in turn.
class OwnPaths : public PathHandler {
 public:
  explicit OwnPaths(std::vector<std::shared_ptr<const PathHandler>> handlers) : handlers_(std::move(handlers)) {}
  std::optional<Router::Started> answer(const HttpRequest& request, std::string_view path) const override {
    // The order of the list is the precedence: the first handler that returns a value ends the
    // search, and nullopt passes the request on.
    for (const auto& h : handlers_)
      if (auto started = h->answer(request, path)) return started;
    return std::nullopt;
  }
  std::optional<bool> changesState(std::string_view path) const override {
    // This tests whether there is an answer, not the answer itself: a handler returning false
    // settles the path as well, and later ones are not asked.
    for (const auto& h : handlers_)
      if (auto changes = h->changesState(path)) return changes;
    return std::nullopt;
  }

 private:
  std::vector<std::shared_ptr<const PathHandler>> handlers_;
};

std::string hostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so a name cut to fit still ends in a zero.
  if (gethostname(buf, sizeof buf - 1) != 0) return "?";
  return buf;
}

// The printer status gauge: what each printer said last to this process.
void registerPrinterStatusGauge() {
  Metrics::instance().addLabeledGauge(
      "srvdunapedido_printer_status",
      "What a thermal printer said last to this process: 0 ready, 1 paper near its end, 2 paper out, 3 cover open, "
      "4 no answer, 5 another failure.",
      "impressora", [] {
        Metrics::LabeledValues out;
        // Read again at each collection. The value is the enumerator's own number, so reordering
        // the enum would change the meaning of the codes in the help text.
        for (const auto& p : Activity::instance().printers())
          out.emplace_back(p.name, static_cast<double>(static_cast<int>(p.state)));
        return out;
      });
}

}  // namespace

// Splits on commas, semicolons, blanks and tabs, strips trailing slashes and lowers the case;
// pieces left empty are dropped, order and duplicates stay. "Loja/, ;CAIXA//" gives "loja" and
// "caixa".
std::vector<std::string> originList(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    while (!current.empty() && current.back() == '/') current.pop_back();
    if (!current.empty()) out.push_back(toLower(current));
    current.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t')
      flush();
    else
      current += c;
  }
  // The last piece has no separator after it, so it is added here.
  flush();
  return out;
}

ServerHost::ServerHost() : ServerHost(iniPath()) {}

// The feeds and oldFiles_ are initialised from iniFile_, so it must stay declared before them. The
// feeds' callbacks hold their own copy of the path and read the database settings whenever they
// are called.
ServerHost::ServerHost(std::filesystem::path iniFile)
    : iniFile_(std::move(iniFile)),
      feed_(std::make_shared<screens::LiveFeed>(
          [ini = iniFile_](db::ConnectionSettings& s) { s = db::readDatabaseSettings(ini); })),
      panelFeed_(std::make_shared<panel::PanelFeed>(
          [ini = iniFile_](db::ConnectionSettings& s) { s = db::readDatabaseSettings(ini); })),
      oldFiles_(iniFile_, defaultErrorLog().folder()) {
  feed_->setViews([ini = iniFile_](const std::string& screen) {
    return screens::readScreenSettings(IniFile(ini)).view(screen, kitchen::samePrinterName);
  });
  // The factory keeps a shared reference to the feed, and each module it makes gets that same
  // feed.
  service_.setServerModuleClass([feed = feed_] {
    auto module = std::make_unique<TdtmSrvRDW>();
    module->setScreenFeed(feed);
    return module;
  });
  // The gauges outlive this constructor; capturing this reference binds them to the pool itself,
  // not to a local copy.
  auto& pool = db::AttachmentPool::instance();
  Metrics::instance().addGauge("srvdunapedido_pool_attachments_kept", "Firebird attachments kept open and not lent (idle, or in their session-state check).",
                               [&pool] { return static_cast<double>(pool.idleCount()); });
  Metrics::instance().addGauge("srvdunapedido_pool_attachments_lent", "Firebird attachments lent to requests now.",
                               [&pool] { return static_cast<double>(pool.lentCount()); });
  IniFile ini(iniFile_);
  HttpServiceSettings s;
  s.userName = ini.readString("SERVER", "Usuario", "");
  s.password = ini.readString("SERVER", "Senha", "");
  int32_t maxMiB = ini.readInteger("SERVER", "MaxBodyMB", 64);
  // Widened before multiplying: 4096 MiB is 4294967296 bytes, one more than 32 bits hold. Here and
  // in the limits below, zero or a negative number leaves the default of HttpServiceSettings,
  // while a missing key takes the number given in the read.
  if (maxMiB > 0) s.maxBodyBytes = static_cast<uint64_t>(maxMiB) * 1024 * 1024;
  int32_t allMiB = ini.readInteger("SERVER", "MaxBodiesMB", 256);
  if (allMiB > 0) s.maxBodiesBytes = static_cast<uint64_t>(allMiB) * 1024 * 1024;
  int32_t writeSeconds = ini.readInteger("SERVER", "WriteTimeoutSec", 60);
  if (writeSeconds > 0) s.writeTimeout = std::chrono::seconds(writeSeconds);
  int32_t readSeconds = ini.readInteger("SERVER", "ReadTimeoutSec", 30);
  if (readSeconds > 0) s.readTimeout = std::chrono::seconds(readSeconds);
  int32_t maxWorkers = ini.readInteger("SERVER", "MaxWorkers", 256);
  if (maxWorkers > 0) s.maxWorkers = static_cast<size_t>(maxWorkers);
  s.address = ini.readString("SERVER", "Endereco", "");
  s.poolerOrigins = originList(ini.readString("SERVER", "Origens", ""));
  const HttpsSettings https = readHttpsSettings(iniFile_);
  std::function<Finding()> httpsFinding;
  // Without a positive port, httpsFinding stays empty and the probes get no HTTPS check to run.
  if (https.port > 0) {
    httpsPort_ = s.httpsPort = https.port;
    try {
      tls_ = s.tls = openHttps(https);
    } catch (const std::exception& e) {
      // A certificate that cannot be opened does not stop construction: the port stays set, tls_
      // stays null, the service gets the reason and the finding below reports a failure.
      s.tlsUnusable = e.what();
    }
    httpsFinding = [tls = tls_, port = https.port] {
      if (!tls) return Finding{"https", false, "port " + std::to_string(port) + ": the certificate cannot be used"};
      return Finding{"https", true, "port " + std::to_string(port) + ", certificate SHA-256 " + tls->fingerprint()};
    };
  }
  auto probes = std::make_shared<ProbeState>(iniFile_, std::move(httpsFinding));
  probes->setForeignListener([svc = &service_] { return svc->foreignListenerPort(); });
  // The lambda shares the holder, not the function in it, so a callback given later through
  // setOnForeignListener is still reached. Port 0 means the other listener has gone.
  service_.setOnForeignListener([extra = onForeign_](int32_t port) {
    reportFailureLine(port ? foreignListenerText(port) : "no other program listens on the server's port any more");
    if (*extra) (*extra)(port);
  });
  s.health = [probes] { return probes->health(); };
  s.ready = [probes] { return probes->ready(); };
  int32_t replyMiB = ini.readInteger("SERVER", "MaxReplyMB", 256);
  if (replyMiB > 0) s.maxReplyBytes = static_cast<uint64_t>(replyMiB) * 1024 * 1024;
  panel::PanelSources panelSources;
  panelSources.iniFile = iniFile_;
  panelSources.logFolder = defaultErrorLog().folder();
  panelSources.version = DUNA_VERSION;
  // Shows the port in the configuration file, even if start is given another.
  panelSources.serverName = hostName() + ":" + std::to_string(loadPort(iniFile_));
  panelSources.health = [probes] { return probes->health(); };
  s.paths = std::make_shared<OwnPaths>(std::vector<std::shared_ptr<const PathHandler>>{
      std::make_shared<screens::ScreenPaths>(iniFile_, kitchen::samePrinterName, feed_),
      std::make_shared<panel::PanelPaths>(std::move(panelSources), panelFeed_)});
  screens::registerScreenMetrics();
  screens::registerPrepTimeMetrics();
  registerPrinterStatusGauge();
  service_.setSettings(std::move(s));
}

void ServerHost::setOnForeignListener(std::function<void(int32_t port)> cb) { *onForeign_ = std::move(cb); }

ServerHost::~ServerHost() {
  // An exception leaving a destructor would end the process, so a failed deactivation is swallowed
  // and the feeds are still stopped.
  try {
    service_.setActive(false);
  } catch (...) {
  }
  feed_->stop();
  panelFeed_->stop();
}

// The feeds stop before the wait, so they are already told to end while the grace runs. The
// destructor stops them again later, so their stop must bear being repeated.
bool ServerHost::drain(std::chrono::milliseconds grace) {
  feed_->stop();
  panelFeed_->stop();
  return service_.drain(grace);
}

int32_t ServerHost::loadPort() { return loadPort(iniPath()); }

int32_t ServerHost::loadPort(const std::filesystem::path& iniFile) {
  return IniFile(iniFile).readInteger("SERVER", "Porta", 8080);
}

namespace {

constexpr std::chrono::seconds kMinShutdownGrace{10};
// Past a request's own limit: its reply to write, a ticket to lay out, an attachment
// to give back.
constexpr std::chrono::seconds kPastLimits{5};

}  // namespace

// A positive EsperaParadaSeg wins outright, even below the 10 second minimum. Otherwise the
// longest need counts: a statement limit of 60 asks for 65 seconds, one of 4 asks for 9 and the
// minimum holds, and zero adds nothing.
std::chrono::seconds ServerHost::shutdownGrace(const std::filesystem::path& iniFile) {
  const IniFile ini(iniFile);
  if (const int32_t set = ini.readInteger("SERVER", "EsperaParadaSeg", 0); set > 0) return std::chrono::seconds(set);
  auto grace = kMinShutdownGrace;
  const auto print = kitchen::readPrintSettings(ini);
  grace = std::max(grace, std::chrono::seconds(print.esperaSeconds) + kitchen::kPrintMargin + kPastLimits);
  if (const int32_t statement = db::readDatabaseSettings(iniFile).statementTimeoutSeconds; statement > 0)
    grace = std::max(grace, std::chrono::seconds(statement) + kPastLimits);
  return grace;
}

// Empty when HTTPS is off and also when its certificate could not be opened.
std::string ServerHost::httpsFingerprint() const { return tls_ ? tls_->fingerprint() : std::string(); }

void ServerHost::start(int32_t port) {
  service_.setPort(port);
  service_.setActive(true);
}

void ServerHost::stop() { service_.setActive(false); }

}  // namespace duna
