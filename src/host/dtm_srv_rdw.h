#pragma once
#include <memory>
#include <string>

#include "db/connection.h"
#include "db/shared_connection.h"
#include "service/server_module.h"

namespace duna {

namespace screens {
class LiveFeed;
}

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

  // The kitchen screens' live feed of the process, told of the items this module puts
  // on a screen (none: the pages see them at their next look).
  void setScreenFeed(std::shared_ptr<screens::LiveFeed> feed) { screenFeed_ = std::move(feed); }

  // Appends one entry to the error log beside the executable.
  void GravarLog(const std::string& message) const;

  // Reads [DUNA1] of the configuration file beside the executable, afresh at every
  // opening of ConnRDW.
  void ConnRDWBeforeConnect(db::ConnectionSettings& settings) const;

  // The next code for a table (highest CODIGO plus 1) on ConnRDW; 0 after a failure,
  // which goes to the error log.
  int32_t GetProximoCodigo(const std::string& table);

  // The application-wide module, made at its first use and kept until the program ends,
  // and its connection, which request threads share: the lease holds the process-wide
  // lock while it lives.
  static TdtmSrvRDW& appWide();
  static db::SharedConnection::Lease appConnection();
  // The program's end: the application-wide connection closes (a failure is ignored).
  static void closeAppConnection();

  EventContainer seForcaVendas;
  EventContainer seGourmet;
  // Closed until the module's first statement.
  db::Connection ConnRDW;

 private:
  void DWServerEvents1EventsPostPedidoReplyEvent(ParamList& params, std::string& result);
  void seGourmetEventsimprimiitensReplyEvent(ParamList& params, std::string& result);

  struct Components;
  std::unique_ptr<Components> c_;
  std::shared_ptr<screens::LiveFeed> screenFeed_;
};

}  // namespace duna
