#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "base/shared_result.h"
#include "db/connection.h"
#include "host/self_check.h"
#include "service/http_service.h"

namespace duna {

// What the ready and health paths answer. Probes come often (every balancer twice a
// second, monitors, people), so each answer is worked out at most once a second and
// shared by the probes that arrive meanwhile; the database (one attach of its own, not
// a pooled one) and the print system get kProbeLimit each, whatever ConnectTimeout
// says, so a frozen server costs a probe a few seconds, never a scrape's 10 s.
// What the probes and the journal say of a listener of another program on `port`.
std::string foreignListenerText(int32_t port);

class ProbeState {
 public:
  static constexpr std::chrono::seconds kProbeLimit{3};
  static constexpr std::chrono::seconds kFreshFor{1};

  // `https`: the HTTPS finding (port and the fingerprint of the certificate served), shown
  // in the health report; none: HTTPS is off.
  explicit ProbeState(std::filesystem::path iniFile, std::function<Finding()> https = nullptr);
  // Where the probes learn of a listener of another program on our port (0: none):
  // one found fails /ready/ and /health/.
  void setForeignListener(std::function<int32_t()> port) { foreignPort_ = std::move(port); }

  // 200 when the database attaches and answers (orders and the pooler can be served);
  // printing plays no part.
  HealthState ready();
  // The whole report: the database, printing (when some product group names a
  // printer; else "not used"), and the folders the server writes.
  HealthState health();

 private:
  struct Database {
    Finding finding;
    db::ResultSet groups;  // the product groups naming a printer
  };
  Database database();
  HealthState computeHealth();
  // One line on stderr when the answer of a path changes (not one per probe).
  void reportChange(std::atomic<int>& last, const char* path, const HealthState& state,
                    const std::vector<Finding>& parts);

  std::filesystem::path iniFile_;
  std::function<int32_t()> foreignPort_;
  std::function<Finding()> https_;
  SharedResult<Database> database_;
  SharedResult<HealthState> health_;
  std::atomic<int> lastReady_{-1}, lastHealth_{-1};
};

}  // namespace duna
