#include "service/http_service.h"

#include <stdexcept>

#include "service/server_module.h"

// Placeholder until the listener lands: keeps the program and its users building.
namespace duna {
struct HttpService::Impl {
  int32_t port = 8080;
};
HttpService::HttpService() : impl_(std::make_unique<Impl>()) {}
HttpService::~HttpService() = default;
void HttpService::setServerModuleClass(ModuleFactory) {}
void HttpService::setSettings(HttpServiceSettings) {}
void HttpService::setPort(int32_t p) { impl_->port = p; }
int32_t HttpService::port() const { return impl_->port; }
bool HttpService::active() const { return false; }
void HttpService::setActive(bool on) {
  if (on) throw std::runtime_error("listener not built yet");
}
void HttpService::setOnLastRequest(TextCallback) {}
void HttpService::setOnLastResponse(TextCallback) {}
}  // namespace duna
