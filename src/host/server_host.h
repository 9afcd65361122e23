#pragma once
#include <cstdint>
#include <memory>

#include "service/http_service.h"

namespace duna {

// The start-up of the service in one place, for the window or a headless run: set
// the module class, load the port and the service settings, start the service.
class ServerHost {
 public:
  ServerHost();
  HttpService& service() { return service_; }

  // SERVER/Porta from the configuration file, 8080 when missing.
  static int32_t loadPort();

  // Sets the port and opens the listener; throws with the listener's message.
  void start(int32_t port);
  void stop();

 private:
  HttpService service_;
};

}  // namespace duna
