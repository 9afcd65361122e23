#pragma once
#include <memory>
#include <string>

#include "service/server_module.h"

namespace duna {

// The service data module: one per routed request, plus the application-wide one
// made at start-up. It holds the two event containers, the database pooler and the
// database connection of its request.
class TdtmSrvRDW : public ServerModule {
 public:
  static constexpr const char* kClassName = "TdtmSrvRDW";

  TdtmSrvRDW();
  ~TdtmSrvRDW() override;

  std::string className() const override { return kClassName; }
  std::vector<EventContainer*> containers() override { return {&seForcaVendas, &seGourmet}; }
  std::vector<DatabasePooler*> poolers() override;

  // Appends one entry to the error log beside the executable.
  void GravarLog(const std::string& message) const;

  EventContainer seForcaVendas;
  EventContainer seGourmet;

 private:
  void DWServerEvents1EventsPostPedidoReplyEvent(ParamList& params, std::string& result);
  void seGourmetEventsimprimiitensReplyEvent(ParamList& params, std::string& result);

  struct Components;
  std::unique_ptr<Components> c_;
};

}  // namespace duna
