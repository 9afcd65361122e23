/*
 * Builds the JSON text of a panel with the figures of orders, printing and stations for a range of
 * days, and the state of this server process. panelJson() prepares the tables and indexes, then
 * opens one transaction in which the range is resolved against the database's clock and the three
 * database sections are read in turn. The server section is added after the commit, from process
 * counters and the health check. A Span carries the days into the queries, and a second Span,
 * moved back a week, gives the figures for comparison. A failure before the commit rolls back and
 * is passed on.
 */
#include "panel/panel_data.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/activity.h"
#include "base/ini_file.h"
#include "base/json_writer.h"
#include "db/attachment_pool.h"
#include "orders/order_record.h"
#include "panel/order_log.h"
#include "screens/screen_settings.h"
#include "screens/screen_store.h"

namespace duna::panel {

namespace json = boost::json;
using namespace std::chrono;

namespace {

constexpr size_t kLastEntries = 20;
constexpr size_t kSlowestProducts = 10;
constexpr int kComparisonDays = 7;  // stations: the week before; orders: a week earlier
// The window of the reply times in serverSection(); its length is also sent as janela_min, so the
// reader of the JSON sees what the percentiles cover.
constexpr auto kServerWindow = minutes(60);

// Drops the time of day, so the results can be subtracted and shifted as whole days.
sys_days dayOf(const db::DateTime& t) {
  return sys_days(year_month_day(year(t.year), month(static_cast<unsigned>(t.month)), day(static_cast<unsigned>(t.day))));
}

// Sets the date fields and leaves the rest as DateTime's defaults have it.
db::DateTime midnight(sys_days d) {
  const year_month_day ymd(d);
  db::DateTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return t;
}

std::string dayText(sys_days d) {
  const year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// A time point that was not set (the clock's epoch) gives an empty text instead of a date in 1970.
std::string localText(system_clock::time_point t) {
  if (t == system_clock::time_point{}) return {};
  const std::time_t s = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A day written "yyyy-MM-dd"; nullopt when it is not one.
std::optional<sys_days> parseDay(std::string_view s) {
  // The shape is checked before any arithmetic, so num() below sees digits alone.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const year_month_day ymd(year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))), day(static_cast<unsigned>(num(8, 2))));
  // Refuses days the calendar does not have: "2027-02-29" passes the shape test and fails here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// A run of whole days. For queries it is half open, so that times late on the last day are
// included; for the reader it names the last day itself. With first 2027-01-04 and days 3,
// params() gives DE 2027-01-04 and ATE 2027-01-07, while describe() says "2027-01-04" to
// "2027-01-06". Queries must therefore compare with >= :DE and < :ATE.
struct Span {
  sys_days first;
  int days;
  db::Params params() const {
    return {{"DE", midnight(first)}, {"ATE", midnight(first + std::chrono::days(days))}};
  }
  json::object describe() const {
    return {{"de", dayText(first)}, {"ate", dayText(first + std::chrono::days(days - 1))}};
  }
};

// The name has to be spelled as the system table holds it: in upper case for a table created
// without quotes.
bool tableExists(db::Connection& conn, std::string_view name) {
  return !conn.query("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :NAME", {{"NAME", std::string(name)}})
              .rows.empty();
}

// A query's rows handed one by one to a function, not held.
class EachRow : public db::RowSink {
 public:
  explicit EachRow(std::function<void(db::Row&)> f) : f_(std::move(f)) {}
  // The columns are ignored because the callers read values by position; a change in a SELECT list
  // must be followed in its row function.
  void columns(const std::vector<db::Column>&) override {}
  void row(db::Row& r) override { f_(r); }

 private:
  std::function<void(db::Row&)> f_;
};

// The callers use what `f` has gathered as soon as this returns, and `f` may hold references to
// their locals for that long.
void eachRow(db::Connection& conn, std::string_view sql, const db::Params& params, std::function<void(db::Row&)> f) {
  db::Query q(conn, sql);
  q.setParams(params);
  EachRow sink(std::move(f));
  q.open(sink);
}

// Indexes of the server's own tables that the figures read by time, made when missing
// (once per database and process). Another process making one at the same moment, or
// a login that may not, is no failure: the figures are read without it, slower.
void ensureIndexes(db::Connection& conn) {
  static std::mutex m;
  static std::set<std::string> done;
  {
    // The lock covers the look-up and not the work below, so a slow CREATE INDEX does not hold up
    // other requests. Two first requests may thus both try; the one that loses gets an exception,
    // which is dropped below.
    std::lock_guard lock(m);
    if (done.count(conn.openedWith().database)) return;
  }
  struct Index {
    std::string_view name, table, ddl;
  };
  for (const Index& ix : {Index{"IX_DUNA_TELA_ITEM_ENVIADO", "DUNA_TELA_ITEM", "CREATE INDEX IX_DUNA_TELA_ITEM_ENVIADO ON DUNA_TELA_ITEM (ENVIADO)"},
                          Index{"IX_SRVDUNA_PEDIDO_RECEBIDO_EM", orders::kRecordTable,
                                "CREATE INDEX IX_SRVDUNA_PEDIDO_RECEBIDO_EM ON SRVDUNA_PEDIDO_RECEBIDO (RECEBIDO_EM)"},
                          Index{"IX_SRVDUNA_PEDIDO_RECEBIDO_NOVO", orders::kRecordTable,
                                "CREATE INDEX IX_SRVDUNA_PEDIDO_RECEBIDO_NOVO ON SRVDUNA_PEDIDO_RECEBIDO (CODIGO_NOVO)"}}) {
    try {
      // A table may be missing, such as the order record where none was made; its indexes are then
      // passed over.
      if (!tableExists(conn, ix.table)) continue;
      if (!conn.query("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = :NAME", {{"NAME", std::string(ix.name)}}).rows.empty())
        continue;
      conn.execute(ix.ddl);
    } catch (const std::exception&) {
    }
  }
  std::lock_guard lock(m);
  // Marked as done also when a table was missing or an index could not be made, so each process
  // makes its attempt once and does not repeat it with every panel request.
  done.insert(conn.openedWith().database);
}

// Milliseconds to seconds with three decimals: 1234.6 is rounded to 1235 and gives 1.235.
double seconds3(double ms) { return std::round(ms) / 1000.0; }

// Median and 90th percentile (nearest rank, in seconds) of durations in milliseconds.
json::object spread(std::vector<double>& ms) {
  // Sorts the caller's vector in place, as the ranks need, and stationsSection() relies on that
  // order afterwards to take the longest time from the end. An empty vector gives a count of 0 and
  // null figures, which differs from a median of 0 seconds.
  std::sort(ms.begin(), ms.end());
  return {{"itens", ms.size()},
          {"mediana_seg", ms.empty() ? json::value(nullptr) : json::value(seconds3(nearestRank(ms, 50)))},
          {"p90_seg", ms.empty() ? json::value(nullptr) : json::value(seconds3(nearestRank(ms, 90)))}};
}

// ----- orders -----

struct HourCounts {
  // Indexed by hour 0 to 23. The zeros stand for hours without rows, and for the whole day when
  // there is no record table to read.
  uint64_t orders[24] = {}, items[24] = {};
};

HourCounts ordersByHour(db::Connection& conn, const Span& span) {
  HourCounts h;
  // The inner SELECT counts the items of one order and SUM adds them up per hour. Days are not
  // kept apart: over a range of three days, slot 9 holds what arrived between 9 and 10 on any of
  // them.
  const auto rows = conn.query(
      "SELECT EXTRACT(HOUR FROM R.RECEBIDO_EM), COUNT(*),\n"
      "SUM((SELECT COUNT(*) FROM OSPEITEM I WHERE I.CODIGO_OSPEDIDO = R.CODIGO_NOVO))\n"
      "FROM SRVDUNA_PEDIDO_RECEBIDO R\n"
      "WHERE R.RECEBIDO_EM >= :DE AND R.RECEBIDO_EM < :ATE\n"
      "GROUP BY 1",
      span.params());
  for (const auto& r : rows.rows) {
    const auto hour = r.at(0).asInt64();
    // The hour is used as an index into arrays of 24, so anything outside them is passed over.
    if (hour < 0 || hour > 23) continue;
    h.orders[hour] = static_cast<uint64_t>(r.at(1).asInt64());
    h.items[hour] = r.at(2).isNull() ? 0 : static_cast<uint64_t>(r.at(2).asInt64());
  }
  return h;
}

// Orders count where they arrived: by the record of stored orders (the database's clock
// when this server stored them) when there is one, else by the order's own date
// (orders stored by another program, or before the record): those have no hour.
json::object ordersSection(db::Connection& conn, const PanelSources& src, const Span& span) {
  json::object o;
  o["fonte"] = "banco";
  const bool record = tableExists(conn, orders::kRecordTable);
  // The orders of the days that this server did not record (another program stored
  // them, or the record was off): by their date, without an hour. A recorded order
  // counts where its record says it arrived, whatever its own date.
  const auto unrecorded = conn.query(
      std::string("SELECT COUNT(*), SUM((SELECT COUNT(*) FROM OSPEITEM I WHERE I.CODIGO_OSPEDIDO = P.CODIGO))\n"
                  "FROM OSPEDIDO P WHERE P.DATA_OSPEDIDO >= :DE AND P.DATA_OSPEDIDO < :ATE") +
          (record ? "\nAND NOT EXISTS (SELECT 1 FROM SRVDUNA_PEDIDO_RECEBIDO R WHERE R.CODIGO_NOVO = P.CODIGO)" : ""),
      span.params());
  // Without GROUP BY the query gives exactly one row, even when no order matches; COUNT is then 0
  // but SUM is null, hence the test for the items.
  const uint64_t noHour = static_cast<uint64_t>(unrecorded.rows.at(0).at(0).asInt64());
  const uint64_t noHourItems =
      unrecorded.rows.at(0).at(1).isNull() ? 0 : static_cast<uint64_t>(unrecorded.rows.at(0).at(1).asInt64());
  // Sent for information. What decides how orders are counted is whether the record table exists,
  // not this setting.
  const int recordDays = orders::readRepeatDays(IniFile(src.iniFile));
  o["registro_dias"] = recordDays;
  // As many days as the range, each moved back by seven, so that weekdays match: 2027-01-04 to
  // 2027-01-06 is compared with 2026-12-28 to 2026-12-30. A range longer than seven days overlaps
  // its comparison.
  const Span before{span.first - std::chrono::days(kComparisonDays), span.days};
  o["comparacao"] = before.describe();
  json::array hours;
  json::array last;
  uint64_t withHour = 0, withHourItems = 0;
  o["registro"] = record;
  // Both stay at zero when there is no record, and the 24 hours are still sent below, so the JSON
  // keeps its shape.
  HourCounts now, then;
  if (record) {
    now = ordersByHour(conn, span);
    then = ordersByHour(conn, before);
    // FIRST 20 repeats kLastEntries inside the SQL text; the two have to be changed together. The
    // join leaves out a recorded order whose OSPEDIDO row is gone, although ordersByHour() still
    // counts it.
    const auto rows = conn.query(
        "SELECT FIRST 20 R.CODIGO_NOVO, R.CODIGO_ANTIGO, R.RECEBIDO_EM, P.VENDEDOR, P.VLR_LIQUIDO,\n"
        "(SELECT COUNT(*) FROM OSPEITEM I WHERE I.CODIGO_OSPEDIDO = R.CODIGO_NOVO)\n"
        "FROM SRVDUNA_PEDIDO_RECEBIDO R JOIN OSPEDIDO P ON P.CODIGO = R.CODIGO_NOVO\n"
        "WHERE R.RECEBIDO_EM >= :DE AND R.RECEBIDO_EM < :ATE\n"
        "ORDER BY R.RECEBIDO_EM DESC, R.CODIGO_NOVO DESC",
        span.params());
    for (const auto& r : rows.rows)
      last.push_back(json::object{{"codigo", r.at(0).asInt64()},
                                  {"codigo_aparelho", r.at(1).isNull() ? json::value(nullptr) : json::value(r.at(1).asInt64())},
                                  {"recebido_em", screens::isoText(r.at(2).asDateTime())},
                                  {"vendedor", r.at(3).isNull() ? json::value(nullptr) : json::value(r.at(3).asInt64())},
                                  {"valor", r.at(4).isNull() ? json::value(nullptr) : json::value(r.at(4).asDouble())},
                                  {"itens", r.at(5).asInt64()}});
  }
  for (int h = 0; h < 24; ++h) {
    withHour += now.orders[h];
    withHourItems += now.items[h];
    hours.push_back(json::object{{"hora", h},
                                 {"pedidos", now.orders[h]},
                                 {"itens", now.items[h]},
                                 {"comparacao_pedidos", then.orders[h]},
                                 {"comparacao_itens", then.items[h]}});
  }
  o["por_hora"] = std::move(hours);
  // The two parts do not overlap, because the NOT EXISTS above keeps recorded orders out of
  // noHour. With 12 recorded orders and 3 others, pedidos is 15 and com_hora 12, so the hours add
  // up to com_hora and not to pedidos.
  o["pedidos"] = withHour + noHour;
  o["itens"] = withHourItems + noHourItems;
  o["com_hora"] = withHour;
  o["ultimos"] = std::move(last);

  // Sent again and failed batches: what this server's log says.
  const OrderLog log = readOrderLog(src.logFolder, dayText(span.first), span.days, kLastEntries);
  // `field` is the JSON name given to an entry's text: "texto" for the notes, "motivo" for the
  // failures.
  auto entries = [](const std::vector<LogEntry>& v, const char* field) {
    json::array a;
    for (const auto& e : v) a.push_back(json::object{{"quando", e.when}, {field, e.text}});
    return a;
  };
  // The total covers the whole range, while the list stops at kLastEntries. The days are those of
  // the log's file names, by this server's clock, whereas the figures above go by the database's.
  o["repetidos"] = json::object{{"fonte", "log"}, {"total", log.resent}, {"ultimos", entries(log.lastResent, "texto")}};
  o["lotes_com_falha"] =
      json::object{{"fonte", "log"}, {"total", log.failed}, {"ultimos", entries(log.lastFailed, "motivo")}};
  return o;
}

// ----- printing -----

const char* stateName(Activity::PrinterState s) {
  switch (s) {
    case Activity::PrinterState::Ok: return "pronta";
    case Activity::PrinterState::NearEnd: return "pouco_papel";
    case Activity::PrinterState::PaperOut: return "sem_papel";
    case Activity::PrinterState::CoverOpen: return "tampa_aberta";
    case Activity::PrinterState::Silent: return "sem_resposta";
    case Activity::PrinterState::Error: return "falha";
  }
  // Reached by a value outside the enumeration, which is shown like Error.
  return "falha";
}

json::object printingSection(db::Connection& conn) {
  json::object o;
  // A copy, so sorting it does not disturb the order Activity keeps.
  auto printers = Activity::instance().printers();
  std::stable_sort(printers.begin(), printers.end(), [](const auto& a, const auto& b) {
    // The numeric order of PrinterState matters: higher values come first, and those from 2 up are
    // the ones sent as "problema" below. A new state must be placed in the enumeration with that
    // in mind. Equal states are ordered by name.
    const int ra = static_cast<int>(a.state), rb = static_cast<int>(b.state);
    if ((ra >= 2) != (rb >= 2)) return ra >= 2;
    if (ra != rb) return ra > rb;
    return a.name < b.name;
  });
  json::array list;
  for (const auto& p : printers)
    list.push_back(json::object{{"nome", p.name},
                                {"impressos", p.printed},
                                {"falhas", p.failed},
                                {"reserva", p.toBackup},
                                {"estado", stateName(p.state)},
                                {"problema", static_cast<int>(p.state) >= 2},
                                {"status", p.status},
                                {"status_em", p.statusAt == system_clock::time_point{} ? json::value(nullptr)
                                                                                      : json::value(localText(p.statusAt))}});
  o["impressoras"] = json::object{{"fonte", "processo"},
                                  {"desde", localText(Activity::instance().startedAt())},
                                  {"lista", std::move(list)}};
  json::array pending;
  uint64_t total = 0;
  // Not bound to the panel's range: these are the items marked for printing at this moment, the
  // tables with the most of them first.
  for (const auto& r : conn.query("SELECT COD_MESA, COUNT(*) FROM MESA_ITEM WHERE IMPRIMIR = 'S'\n"
                                  "GROUP BY COD_MESA ORDER BY 2 DESC, 1")
                           .rows) {
    total += static_cast<uint64_t>(r.at(1).asInt64());
    pending.push_back(json::object{{"mesa", r.at(0).asInt64()}, {"itens", r.at(1).asInt64()}});
  }
  o["pendentes"] = json::object{{"fonte", "banco"}, {"itens", total}, {"mesas", std::move(pending)}};
  return o;
}

// ----- stations -----

struct Card {
  std::string screen;
  // A card is one CARTAO on one screen, so the same id on two screens makes two cards. `mesa` is 0
  // when the row has none.
  int64_t id = 0, mesa = 0;
  db::DateTime sent;      // its first item's
  double longestMs = 0;   // its longest wait of an item, to ready or to now
  bool open = false;
};

// Works with screen indexes: `names` gives each screen a position, and `per` and the keys of the
// two maps refer to it. Open cards are read first, then the rows of the range, then those of the
// week before; the JSON is built once all three have been gathered, since each of the last two can
// add screens.
json::object stationsSection(db::Connection& conn, const PanelSources& src, const Span& span) {
  const auto settings = screens::readScreenSettings(IniFile(src.iniFile));
  json::object o;
  o["fonte"] = "banco";
  o["alerta_minutos"] = settings.alertMinutes;
  // Seven days ending the day before the range, whatever the range's length: one that starts on
  // 2027-01-08 is compared with 2027-01-01 to 2027-01-07.
  const Span before{span.first - std::chrono::days(kComparisonDays), kComparisonDays};
  o["comparacao"] = before.describe();

  // Every screen that has rows or is configured, in the settings' order first.
  std::vector<std::string> names;
  // The configured screens must go in first: an index below settings.screens.size() is what marks
  // a screen as "configurada" further down.
  for (const auto& s : settings.screens) names.push_back(s.name);
  // Gives a screen's index, adding an unknown one at the end. Names are not removed or reordered,
  // so an index handed out stays good.
  auto indexOf = [&](const std::string& name) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) return static_cast<size_t>(it - names.begin());
    names.push_back(name);
    return names.size() - 1;
  };
  // Times are in milliseconds, those of ready items, placed by the hour in which the item was
  // sent. `late` counts cards, not items.
  struct PerScreen {
    uint64_t openCards = 0;
    std::optional<double> oldestSeconds;
    std::vector<double> hours[24], before[24], all;
    uint64_t late = 0;
  };
  std::map<size_t, PerScreen> per;

  // Open cards now, of each configured screen (the screen's index of items not ready).
  {
    // One statement run again for each screen with another TELA. It looks at the present and not
    // at the range. With nothing open it still gives one row, with a count of 0 and a null age,
    // which leaves oldestSeconds unset and is sent as null.
    db::Query open(conn,
                   "SELECT COUNT(DISTINCT CARTAO), DATEDIFF(MILLISECOND FROM MIN(ENVIADO) TO CURRENT_TIMESTAMP)\n"
                   "FROM DUNA_TELA_ITEM WHERE TELA = :TELA AND PRONTO IS NULL");
    for (const auto& screen : settings.screens) {
      open.setParam("TELA", screen.name);
      open.open();
      const auto& r = open.rows().at(0);
      auto& p = per[indexOf(screen.name)];
      p.openCards = static_cast<uint64_t>(r.at(0).asInt64());
      if (!r.at(1).isNull()) p.oldestSeconds = seconds3(static_cast<double>(r.at(1).asInt64()));
    }
  }

  // The range's items: the times of those ready per screen, hour and product, and the
  // cards that went late: one of their items waited longer than AlertaMinutos to be
  // ready (or has waited so long, still open).
  std::map<std::pair<size_t, std::string>, std::vector<double>> byProduct;
  std::map<std::pair<size_t, int64_t>, Card> lateCards;
  // AlertaMinutos in the unit of the rows: 10 minutes are 600000 ms.
  const double alertMs = settings.alertMinutes * 60000.0;
  std::string lastScreen;
  size_t lastIndex = 0;
  auto screenOf = [&](db::Value& v) {  // the screens come in runs: one lookup per run
    std::string name = v.asString();
    // The test for an empty lastScreen makes the first row look its screen up even if its name is
    // empty; it would otherwise take index 0 without having been found.
    if (name != lastScreen || lastScreen.empty()) {
      lastIndex = indexOf(name);
      lastScreen = std::move(name);
    }
    return lastIndex;
  };
  eachRow(conn,
          "SELECT TELA, EXTRACT(HOUR FROM ENVIADO), DATEDIFF(MILLISECOND FROM ENVIADO TO COALESCE(PRONTO, CURRENT_TIMESTAMP)),\n"
          "PRODUTO, CASE WHEN PRONTO IS NULL THEN 1 ELSE 0 END, CARTAO, COD_MESA, ENVIADO\n"
          "FROM DUNA_TELA_ITEM WHERE ENVIADO >= :DE AND ENVIADO < :ATE",
          span.params(), [&](db::Row& r) {
            const size_t i = screenOf(r.at(0));
            const int64_t hour = r.at(1).asInt64();
            const double ms = static_cast<double>(r.at(2).asInt64());
            const bool open = r.at(4).asInt64() == 1;
            // An item still open is kept out of the medians, as its time is still growing; it can
            // count as late below.
            if (!open && hour >= 0 && hour < 24) {
              auto& p = per[i];
              p.hours[hour].push_back(ms);
              p.all.push_back(ms);
              byProduct[{i, r.at(3).isNull() ? std::string() : r.at(3).asString()}].push_back(ms);
            }
            // An item exactly at the limit is not late: with 10 minutes, 600000 ms returns here
            // and 600001 goes on.
            if (ms <= alertMs) return;
            const int64_t id = r.at(5).asInt64();
            const db::DateTime sent = r.at(7).asDateTime();
            // Finds or makes the card of this late item. Rows arrive in no set order, so each
            // field is merged.
            auto [it, added] = lateCards.try_emplace({i, id});
            Card& c = it->second;
            // The earliest sending time among the card's late items; items within the limit have
            // returned above and do not move it.
            if (added || sent.toDays() < c.sent.toDays()) c.sent = sent;
            if (added) {
              c.screen = names[i];
              c.id = id;
              c.mesa = r.at(6).isNull() ? 0 : r.at(6).asInt64();
            }
            c.longestMs = std::max(c.longestMs, ms);
            // One late item still open is enough to show the card as open.
            c.open = c.open || open;
          });
  eachRow(conn,
          "SELECT TELA, EXTRACT(HOUR FROM ENVIADO), DATEDIFF(MILLISECOND FROM ENVIADO TO PRONTO)\n"
          "FROM DUNA_TELA_ITEM WHERE ENVIADO >= :DE AND ENVIADO < :ATE AND PRONTO IS NOT NULL",
          before.params(), [&](db::Row& r) {
            const int64_t hour = r.at(1).asInt64();
            // A screen that has rows in the week before alone is added here too, and so appears in
            // the output. The run kept by screenOf() from the pass above stays valid, since its
            // name and index still belong together.
            if (hour >= 0 && hour < 24) per[screenOf(r.at(0))].before[hour].push_back(static_cast<double>(r.at(2).asInt64()));
          });
  std::vector<Card> late;
  // Counts each late card once for its screen, however many late items it had. The cards are moved
  // out, so lateCards must not be read after this.
  for (auto& [key, c] : lateCards) {
    ++per[key.first].late;
    late.push_back(std::move(c));
  }
  // The latest sent first, and the higher id first among equal times, so that the cut to
  // kLastEntries below keeps the most recent.
  std::sort(late.begin(), late.end(), [](const Card& a, const Card& b) {
    if (a.sent.toDays() != b.sent.toDays()) return a.sent.toDays() > b.sent.toDays();
    return a.id > b.id;
  });

  json::array screensOut;
  for (size_t i = 0; i < names.size(); ++i) {
    // Makes an empty entry for a screen that has none yet, such as an unconfigured one whose items
    // are still open and within the limit.
    auto& p = per[i];
    json::array hours;
    for (int h = 0; h < 24; ++h) {
      // The count and both figures of each hour come from spread(), so an hour without ready items
      // shows 0 and nulls.
      json::object now = spread(p.hours[h]), then = spread(p.before[h]);
      hours.push_back(json::object{{"hora", h},
                                   {"itens", now["itens"]},
                                   {"mediana_seg", now["mediana_seg"]},
                                   {"p90_seg", now["p90_seg"]},
                                   {"comparacao_itens", then["itens"]},
                                   {"comparacao_mediana_seg", then["mediana_seg"]},
                                   {"comparacao_p90_seg", then["p90_seg"]}});
    }
    json::object whole = spread(p.all);
    screensOut.push_back(json::object{
        {"tela", names[i]},
        {"configurada", i < settings.screens.size()},
        {"cartoes_abertos", p.openCards},
        {"mais_antigo_seg", p.oldestSeconds ? json::value(*p.oldestSeconds) : json::value(nullptr)},
        {"prontos", whole["itens"]},
        {"mediana_seg", whole["mediana_seg"]},
        {"p90_seg", whole["p90_seg"]},
        {"cartoes_atrasados", p.late},
        {"por_hora", std::move(hours)}});
  }
  o["telas"] = std::move(screensOut);

  struct Slow {
    std::string screen, product;
    json::object figures;
    double median, longest;
  };
  std::vector<Slow> slow;
  // Each vector here was made by adding a time to it, so it is not empty: back() is valid, and the
  // median is a number, which as_double() needs as it throws on null. The Slow is built first
  // because its spread() does the sorting that back() depends on.
  for (auto& [key, ms] : byProduct) {
    Slow s{names[key.first], key.second, spread(ms), 0, 0};
    s.longest = ms.back();  // sorted by spread()
    s.median = s.figures["mediana_seg"].as_double();
    slow.push_back(std::move(s));
  }
  // The highest median first; screen and product settle ties, so equal figures keep the same order
  // from one request to the next.
  std::sort(slow.begin(), slow.end(), [](const Slow& a, const Slow& b) {
    if (a.median != b.median) return a.median > b.median;
    return std::tie(a.screen, a.product) < std::tie(b.screen, b.product);
  });
  json::array slowest;
  for (size_t i = 0; i < slow.size() && i < kSlowestProducts; ++i)
    slowest.push_back(json::object{{"tela", slow[i].screen},
                                   {"produto", slow[i].product},
                                   {"itens", slow[i].figures["itens"]},
                                   {"mediana_seg", slow[i].figures["mediana_seg"]},
                                   {"p90_seg", slow[i].figures["p90_seg"]},
                                   {"maximo_seg", seconds3(slow[i].longest)}});
  o["mais_lentos"] = std::move(slowest);

  json::array lateOut;
  // The minutes have two decimals: 754321 ms divided by 600 is 1257.2, rounded to 1257, and gives
  // 12.57.
  for (size_t i = 0; i < late.size() && i < kLastEntries; ++i)
    lateOut.push_back(json::object{{"tela", late[i].screen},
                                   {"cartao", late[i].id},
                                   {"mesa", late[i].mesa},
                                   {"enviado", screens::isoText(late[i].sent)},
                                   {"aberto", late[i].open},
                                   {"minutos", std::round(late[i].longestMs / 600.0) / 100.0}});
  o["atrasados"] = json::object{{"total", late.size()}, {"ultimos", std::move(lateOut)}};
  return o;
}

// ----- this server -----

json::object reachability(const json::value* v) {
  // A null "ok" means that nothing was checked, which the reader can tell from false, a check that
  // failed.
  if (!v || !v->is_object()) return {{"ok", nullptr}, {"detalhe", "não verificado"}};
  const auto& o = v->as_object();
  json::object out;
  out["ok"] = o.contains("ok") ? o.at("ok") : json::value(nullptr);
  out["detalhe"] = o.contains("detail") ? o.at("detail") : json::value("");
  return out;
}

json::object serverSection(const PanelSources& src) {
  const Activity& a = Activity::instance();
  // Read once, so that the uptime, the requests per minute and the window of reply times end at
  // the same moment.
  const auto now = system_clock::now();
  json::object o;
  o["fonte"] = "processo";
  o["servidor"] = src.serverName;
  o["versao"] = src.version;
  o["iniciado_em"] = localText(a.startedAt());
  o["ativo_seg"] = duration_cast<seconds>(now - a.startedAt()).count();
  json::array perMinute;
  // Turns minutes since the epoch into local time and cuts out the clock part:
  // "2027-01-04T12:30:00" gives "12:30".
  for (const auto& m : a.requestsPerMinute(59, now))
    perMinute.push_back(json::object{{"minuto", localText(system_clock::time_point(minutes(m.epochMinute))).substr(11, 5)},
                                     {"requisicoes", m.requests}});
  o["requisicoes_por_minuto"] = std::move(perMinute);
  auto times = [&](Activity::Kind k) {
    // Without a reply in the window the percentiles are null and not 0 ms. Otherwise they are
    // rounded to a tenth: 12.34 gives 12.3.
    const auto t = a.replyTimes(k, now - kServerWindow);
    return json::object{{"respostas", t.count},
                        {"p50_ms", t.count ? json::value(std::round(t.p50ms * 10) / 10) : json::value(nullptr)},
                        {"p95_ms", t.count ? json::value(std::round(t.p95ms * 10) / 10) : json::value(nullptr)}};
  };
  o["tempo_resposta"] = json::object{{"janela_min", kServerWindow.count()},
                                     {"pooler", times(Activity::Kind::Pooler)},
                                     {"pedidos", times(Activity::Kind::Orders)}};
  auto& pool = db::AttachmentPool::instance();
  o["conexoes"] = json::object{{"em_uso", pool.lentCount()}, {"guardadas", pool.idleCount()}};
  json::value health;
  // The check is optional. When it is absent, throws or returns text that is not JSON, `health`
  // stays null and both parts below are sent as not checked, while the rest of the panel is still
  // delivered.
  if (src.health) {
    try {
      health = json::parse(src.health().json);
    } catch (const std::exception&) {
    }
  }
  const json::object* h = health.is_object() ? &health.as_object() : nullptr;
  o["banco"] = reachability(h && h->contains("database") ? &h->at("database") : nullptr);
  o["cups"] = reachability(h && h->contains("printing") ? &h->at("printing") : nullptr);
  return o;
}

}  // namespace

std::optional<DayRange> parseRange(std::string_view de, std::string_view ate, const db::DateTime& today,
                                   std::string& problem) {
  // An empty `de` means today and an empty `ate` means the first day, so with both empty the range
  // is today alone. With `ate` alone it runs from today, and an `ate` before today is refused
  // below. `problem` is set just when nullopt is returned.
  const sys_days t = dayOf(today);
  const auto first = de.empty() ? std::optional<sys_days>(t) : parseDay(de);
  if (!first) {
    // At most 40 bytes of the given text are repeated, which keeps the message short whatever was
    // sent.
    problem = "Data inicial inválida (use aaaa-mm-dd): " + std::string(de.substr(0, 40));
    return std::nullopt;
  }
  const auto last = ate.empty() ? std::optional<sys_days>(de.empty() ? t : *first) : parseDay(ate);
  if (!last) {
    problem = "Data final inválida (use aaaa-mm-dd): " + std::string(ate.substr(0, 40));
    return std::nullopt;
  }
  if (*last < *first) {
    problem = "A data final vem antes da inicial";
    return std::nullopt;
  }
  // Both ends count: 4 to 6 January are 2 days apart and make 3 days. The limit that follows
  // bounds how many rows and log files one request reads.
  const int days = static_cast<int>((*last - *first).count()) + 1;
  if (days > kMaxDays) {
    problem = "Período longo demais: no máximo " + std::to_string(kMaxDays) + " dias";
    return std::nullopt;
  }
  return DayRange{midnight(*first), days};
}

std::string panelJson(db::Connection& conn, const PanelSources& sources, std::string_view de, std::string_view ate) {
  // The tables must exist before ensureIndexes() looks for them and before the station queries
  // name them. Both calls come before the transaction, so an index that cannot be made does not
  // spoil the one the figures are read in.
  screens::ensureTables(conn);
  ensureIndexes(conn);
  // One transaction: every figure of the database from the same moment.
  conn.startTransaction();
  try {
    // Today is the database's day, the same clock that the time columns are compared with, and not
    // this server's.
    const db::DateTime now = screens::databaseNow(conn);
    std::string problem;
    const auto range = parseRange(de, ate, now, problem);
    // Thrown inside the try, so a refused range also ends the transaction before the caller sees
    // the error.
    if (!range) throw RangeError(problem);
    const Span span{dayOf(range->first), range->days};
    json::object out;
    json::object period = span.describe();
    period["dias"] = span.days;
    out["periodo"] = std::move(period);
    out["agora"] = screens::isoText(now);
    out["servidor"] = sources.serverName;
    out["pedidos"] = ordersSection(conn, sources, span);
    out["impressao"] = printingSection(conn);
    out["estacoes"] = stationsSection(conn, sources, span);
    // Ends the transaction before serverSection(), which needs nothing from it and may spend time
    // in the health check.
    conn.commit();
    out["servidor_local"] = serverSection(sources);
    return jsonText(out);
  } catch (...) {
    // A failure of the rollback itself is dropped, so that the rethrow below passes on the error
    // that came first. After the commit there is no transaction left and the rollback is skipped.
    try {
      if (conn.inTransaction()) conn.rollback();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace duna::panel
