#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/old_files.h"
#include "service/http_service.h"

namespace duna::screens {
class LiveFeed;
}
namespace duna::panel {
class PanelFeed;
}

namespace duna {

// [SERVER] Origens: origins separated by commas or blanks, as browsers send them
// (scheme://host[:port]), lower-cased, without a trailing "/"; "*" stands for all.
std::vector<std::string> originList(std::string_view text);

// The start-up of the service in one place, for the window or a headless run: set
// the module class, load the port and the service settings, start the service.
class ServerHost {
 public:
  // The settings come from the configuration file beside the executable, or from
  // another one (tests).
  ServerHost();
  explicit ServerHost(std::filesystem::path iniFile);
  ~ServerHost();
  HttpService& service() { return service_; }
  // The kitchen screens' live feed, which this process tells of the changes it makes.
  screens::LiveFeed& screenFeed() { return *feed_; }
  const std::filesystem::path& iniFile() const { return iniFile_; }
  // HTTPS: its port (0: off) and the fingerprint of the certificate it serves now
  // (empty while off or when the certificate could not be used).
  int32_t httpsPort() const { return httpsPort_; }
  std::string httpsFingerprint() const;

  // Raised (on the watch's thread) when a listener of another program on our port is
  // found or goes (port 0); the service's state says which port (HttpService::
  // foreignListenerPort). The journal gets a line of it in any case.
  void setOnForeignListener(std::function<void(int32_t port)> cb);

  // SERVER/Porta from the configuration file, 8080 when missing.
  static int32_t loadPort();
  static int32_t loadPort(const std::filesystem::path& iniFile);

  // Sets the port and opens the listener; throws with the listener's message.
  void start(int32_t port);
  void stop();
  // The program's end: the screens' streams end, then see HttpService::drain.
  bool drain(std::chrono::milliseconds grace);

  // How long the requests being answered get to finish when the program ends:
  // [SERVER] EsperaParadaSeg when set; else long enough for the longest wait a request
  // is allowed (a print request's Espera plus its margin, StatementTimeoutSec when
  // set), and never less than 10 s.
  static std::chrono::seconds shutdownGrace(const std::filesystem::path& iniFile);

 private:
  std::filesystem::path iniFile_;
  int32_t httpsPort_ = 0;
  std::shared_ptr<TlsCertificates> tls_;
  std::shared_ptr<screens::LiveFeed> feed_;  // before the service, which goes first
  std::shared_ptr<panel::PanelFeed> panelFeed_;
  HttpService service_;
  std::shared_ptr<std::function<void(int32_t)>> onForeign_ = std::make_shared<std::function<void(int32_t)>>();
  OldFilesCleaner oldFiles_;  // the log's and the copies' old days, once a day
};

}  // namespace duna
