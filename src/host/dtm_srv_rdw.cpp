/*
 * Connects two service events, order posting and kitchen printing, to the code that carries them
 * out. The constructor registers each event with its parameters and a handler; the handler reads
 * the parameters, returns early when they hold nothing to do, and otherwise passes the module's
 * own connection and a set of callbacks to orders::PostPedido or kitchen::ImprimiItens. Beside the
 * module's connection there is an application-wide one, which threads reach one at a time through
 * a lease.
 */
#include "host/dtm_srv_rdw.h"

#include "db/code_allocation.h"
#include "db/ini_settings.h"
#include "base/app_paths.h"
#include "base/error_log.h"
#include "base/ini_file.h"
#include "base/stopping.h"
#include "host/balloon.h"
#include "kitchen/cups_printers.h"
#include "kitchen/imprimi_itens.h"
#include "orders/order_record.h"
#include "orders/post_pedido.h"
#include "pooler/pooler_db.h"
#include "screens/live_feed.h"
#include "screens/screen_counters.h"
#include "screens/screen_settings.h"
#include "screens/screen_changes.h"
#include "screens/screen_store.h"

namespace duna {

// The database pooler with its driver, working on the module's connection.
struct TdtmSrvRDW::Components {
  explicit Components(db::Connection& conn) : dbRDW("dbRDW", conn) {}
  pooler::TRESTDWPoolerDB dbRDW;
};

// ConnRDW is declared before c_, so it exists when Components receives it and is destroyed after
// it; keep that order in the class. The callbacks registered here capture this, so the module must
// stay at its address while they can be called.
TdtmSrvRDW::TdtmSrvRDW()
    : ConnRDW([this](db::ConnectionSettings& s) { ConnRDWBeforeConnect(s); }), c_(std::make_unique<Components>(ConnRDW)) {
  seForcaVendas.contextName = "forcavendas";
  seForcaVendas.componentName = "seForcaVendas";
  seForcaVendas.events.push_back(ServerEvent{
      "postpedido",
      crAll,
      {{"pedidos", Direction::odIN, DataType::String, true, std::nullopt},
       {"itens", Direction::odIN, DataType::String, true, std::nullopt},
       {"Result", Direction::odOUT, DataType::String, true, std::nullopt}},
      ReplyMode::jmDataware,
      [this](ParamList& p, std::string& r) { DWServerEvents1EventsPostPedidoReplyEvent(p, r); }});

  seGourmet.contextName = "gourmet";
  seGourmet.componentName = "seGourmet";
  seGourmet.events.push_back(ServerEvent{
      "imprimiitens",
      crAll,
      {{"codmesa", Direction::odIN, DataType::Integer, true, std::string("0")}},
      ReplyMode::jmPureJSON,
      [this](ParamList& p, std::string& r) { seGourmetEventsimprimiitensReplyEvent(p, r); },
      // No table (0 or less): the handler returns before the database and the printers.
      [](const ParamList& p) {
        // The same test as at the top of the handler, a missing parameter included; change both
        // together, or a request that needs the database could be announced as one that does not.
        const Param* codmesa = p.find("codmesa");
        return !codmesa || codmesa->asInteger() <= 0;
      }});
}

// Defined here because Components is complete only in this file, and the unique_ptr needs the
// complete type to delete it.
TdtmSrvRDW::~TdtmSrvRDW() = default;

// The pointer stays the module's property and is valid only while the module lives.
std::vector<DatabasePooler*> TdtmSrvRDW::poolers() { return {&c_->dbRDW}; }

void TdtmSrvRDW::GravarLog(const std::string& message) const { duna::GravarLog(message); }

void TdtmSrvRDW::ConnRDWBeforeConnect(db::ConnectionSettings& settings) const {
  // Replaces the settings as a whole: nothing set in them earlier survives.
  settings = db::readDatabaseSettings(iniPath());
}

int32_t TdtmSrvRDW::GetProximoCodigo(const std::string& table) {
  return db::GetProximoCodigo(ConnRDW, table, [](std::string_view m) { duna::GravarLog(m); });
}

TdtmSrvRDW& TdtmSrvRDW::appWide() {
  // Never destroyed: its connection stays open until the program ends.
  static TdtmSrvRDW* const module = new TdtmSrvRDW();
  return *module;
}

// The one static SharedConnection gives all callers the same mutex. It is not recursive, so a
// thread holding a lease must let it go before asking for another.
db::SharedConnection::Lease TdtmSrvRDW::appConnection() {
  static db::SharedConnection shared(appWide().ConnRDW);
  return shared.lease();
}

void TdtmSrvRDW::closeAppConnection() {
  try {
    // The temporary lease lives to the end of this statement, so the close runs under the lock and
    // first waits for a thread still using the connection.
    appConnection()->close();
  } catch (...) {
  }
}

// Without both texts, or when PostPedido gives no mapping, the method returns with Result
// untouched. The second parameter is unused, as the answer goes out through Result.
void TdtmSrvRDW::DWServerEvents1EventsPostPedidoReplyEvent(ParamList& params, std::string&) {
  const auto* pedidos = params.find("pedidos");
  const std::string pedidosText = pedidos ? pedidos->asString() : std::string();
  if (pedidosText.empty()) return;
  const auto* itens = params.find("itens");
  const std::string itensText = itens ? itens->asString() : std::string();
  if (itensText.empty()) return;
  // Codes for OSPEDIDO are drawn on the same ConnRDW that the posting uses. The repeat days are
  // read from the configuration for each order, so an edited value holds from the next one.
  const auto mapping = orders::PostPedido(
      pedidosText, itensText, ConnRDW, [this](std::string_view m) { GravarLog(std::string(m)); },
      [this] { return GetProximoCodigo("OSPEDIDO"); }, orders::readRepeatDays(IniFile(iniPath())));
  if (!mapping) return;
  if (auto* out = params.find("Result")) out->setAsString(*mapping);
}

void TdtmSrvRDW::seGourmetEventsimprimiitensReplyEvent(ParamList& params, std::string& result) {
  // A table of 0 or less answers at once: no database, no printer, no configuration.
  auto* codmesa = params.find("codmesa");
  const int32_t codMesa = codmesa ? codmesa->asInteger() : 0;
  if (codMesa <= 0) return;
  // The shared connection is passed as a function, so its lock is taken only when the printing
  // code calls it. The context and the screen routing below refer to locals of this method and
  // must not be kept beyond the ImprimiItens call.
  kitchen::PrintContext ctx{
      ConnRDW, [] { return appConnection(); }, [this](std::string_view m) { GravarLog(std::string(m)); },
      [](std::string_view title, std::string_view text, int timeoutMs) {
        showBalloon(title, text, BalloonIcon::Error, timeoutMs);
      },
      kitchen::readPrintSettings(IniFile(iniPath())),
      [](std::string_view title, std::string_view text, int timeoutMs) {
        showBalloon(title, text, BalloonIcon::Warning, timeoutMs);
      }};
  ctx.stopping = [] { return programEnding(); };
  // The kitchen screens of [TELAS], read for this request like the print settings.
  const auto screenSettings = screens::readScreenSettings(IniFile(iniPath()));
  screens::ItemWriter writer(ConnRDW);
  // Names are compared by the rule for printer names. A name that matches no screen, or matches
  // the expo, gives nullopt, meaning there is no screen to put the item on.
  const auto target = [&screenSettings](std::string_view name) -> std::optional<kitchen::ScreenTarget> {
    // The expo takes no items of its own: it shows the stations'.
    const auto screen = screenSettings.find(name, kitchen::samePrinterName);
    if (!screen || screen->expo) return std::nullopt;
    return kitchen::ScreenTarget{screen->name, screen->queue};
  };
  // Holds its own share of the feed, so the feed outlives this callback; without a feed the call
  // does nothing.
  const auto changed = [feed = screenFeed_](const kitchen::ScreenTarget& screen) {
    if (feed) feed->changed(screen.name);
  };
  const kitchen::ScreenRouting screenRouting{
      [&target](db::Connection& conn, std::string_view name) -> std::optional<kitchen::ScreenTarget> {
        auto screen = target(name);
        // Done only for a name that is a screen, so items for ordinary printers do not touch the
        // screen tables.
        if (screen) screens::ensureTables(conn);
        return screen;
      },
      [&writer](db::Connection& conn, const kitchen::ScreenTarget& screen, int32_t mesa, int32_t seq, int64_t& card,
                int64_t& pedido) {
        // Both numbers are the caller's variables and carry over between items. Starting from 0
        // and 0, a new card 57 sets both to 57, and the next item passed the same variables joins
        // card 57. With pedido already 40 only the card is new, and it stays tied to 40.
        if (card == 0) card = screens::newCard(conn);
        if (pedido == 0) pedido = card;
        return writer.put(screen.name, card, pedido, mesa, seq, !screen.queue.empty());
      },
      [&changed](const kitchen::ScreenTarget& screen) {
        screens::countShown(screen.name);
        changed(screen);
      },
      [&target](db::Connection& conn, int32_t mesa) {
        screens::ensureTables(conn);
        std::vector<kitchen::PendingScreenTicket> out;
        for (const auto& t : screens::pendingTickets(conn, mesa)) {
          // The stored screen name is looked up in the present settings: tickets of a screen since
          // removed, or one that no longer has a queue, are left out of the list but not deleted
          // here.
          const auto screen = target(t.tela);
          if (screen && !screen->queue.empty()) out.push_back({t.card, t.seqItem, *screen, t.codPrd, t.codGrp});
        }
        return out;
      },
      screens::kTicketClaimSql,
      [&changed](db::Connection& conn, const kitchen::ScreenTarget& screen) {
        // Recorded in the database before the live feed is told, so if recording throws, the feed
        // hears nothing.
        screens::noteScreenChanged(conn, screen.name);  // in the ticket claim's transaction
        changed(screen);
      }};
  if (!screenSettings.screens.empty()) ctx.screens = &screenRouting;
  result = kitchen::ImprimiItens(codMesa, ctx);
}

}  // namespace duna
