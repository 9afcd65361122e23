#include "orders/order_record.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include "base/metrics.h"
#include "base/timed_mutex.h"
#include "db/sql_text.h"

namespace duna::orders {

namespace {

using Clock = std::chrono::steady_clock;

// A database whose record cannot be used is asked again after this long.
constexpr auto kRecheck = std::chrono::minutes(10);
// Records past their days are deleted at most this often by one process.
constexpr auto kPurgeEvery = std::chrono::hours(1);

// What this process found about the record on one database for one user.
struct Known {
  enum class State { Unknown, Ready, Unavailable } state = State::Unknown;
  Clock::time_point checkedAt{};
  bool purged = false;
  Clock::time_point purgedAt{};
  bool said = false;  // the operator was told that it cannot be used
};

std::string keyOf(const db::Connection& conn) {
  const auto& s = conn.openedWith();
  return s.database + '\n' + db::upperAscii(s.userName);
}

// The record's state per database and user, for the whole process: the table is
// created and checked once, not by every batch.
struct Registry {
  std::mutex m;
  std::map<std::string, Known> known;
  // Held by the one batch that prepares a table; the others wait for its outcome.
  TimedMutex preparing;
};
Registry& registry() {
  static Registry r;
  return r;
}

bool tableExists(db::Connection& conn) {
  return !conn.query("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :NAME", {{"NAME", kRecordTable}})
              .rows.empty();
}

void rollbackQuietly(db::Connection& conn) {
  try {
    if (conn.inTransaction()) conn.rollback();
  } catch (...) {
  }
}

// The index of the edited orders' look-up, also on a table made before it existed.
// Its transaction waits for no lock: while other servers write orders into the table
// (or make the index themselves) it fails at once instead of holding up their batches,
// and the next preparation tries again. Without it the look-up only takes longer.
void ensureRecordIndex(db::Connection& conn) {
  try {
    if (!conn.query("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = :NAME", {{"NAME", kRecordIndex}}).rows.empty())
      return;
    conn.startTransaction(db::Connection::LockWait::NoWait);
    conn.execute(kRecordIndexCreate);
    conn.commit();
  } catch (const db::DbError&) {
    rollbackQuietly(conn);
  }
}

// Every statement the batches and the purge use, on a row of its own, rolled back.
// Empty when all of them ran; else the database's message.
std::string tryRecordStatements(db::Connection& conn) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const std::string probe = "verificacao " + std::to_string(random()) + " " + std::to_string(random());
  try {
    conn.startTransaction(db::Connection::LockWait::NoWait);
    conn.query(kRecordInsert, {{"ASSINATURA", probe},
                               {"CODIGO_ANTIGO", int32_t{0}},
                               {"CODIGO_NOVO", int32_t{0}},
                               {"VENDEDOR", int32_t{0}},
                               {"DIAS", int32_t{1}}});
    conn.execute(kRecordRenew, {{"ASSINATURA", probe}, {"CODIGO_ANTIGO", int32_t{0}}, {"CODIGO_NOVO", int32_t{0}}});
    conn.query(kRecordLookup, {{"ASSINATURA", probe}, {"DIAS", int32_t{1}}});
    conn.execute(kRecordPurge, {{"DIAS", int32_t{kMaxRepeatDays}}});
    conn.rollback();
    return {};
  } catch (const std::exception& e) {
    rollbackQuietly(conn);
    return e.what();
  }
}

RecordTableState unusable(std::string problem) {
  RecordTableState s;
  s.problem = std::move(problem);
  return s;
}

void purge(db::Connection& conn, int days) {
  try {
    conn.startTransaction(db::Connection::LockWait::NoWait);
    conn.execute(kRecordPurge, {{"DIAS", int32_t{days}}});
    conn.commit();
  } catch (const std::exception&) {
    // Another process purging the same rows at this moment; the next purge takes them.
    rollbackQuietly(conn);
  }
}

}  // namespace

int readRepeatDays(const IniFile& ini) {
  const int32_t days = ini.readInteger("PEDIDOS", "DiasRepeticao", kDefaultRepeatDays);
  return days <= 0 ? 0 : std::min<int32_t>(days, kMaxRepeatDays);
}

namespace {

RecordTableState prepare(db::Connection& conn) {
  RecordTableState state;
  if (!tableExists(conn)) {
    try {
      conn.execute(kRecordCreate);
      state.created = true;
    } catch (const db::DbError& e) {
      // Another server may have made it at this very moment; else this user may not.
      if (!tableExists(conn)) return unusable(e.what());
    }
  }
  if (std::string problem = tryRecordStatements(conn); !problem.empty()) return unusable(std::move(problem));
  ensureRecordIndex(conn);
  state.usable = true;
  return state;
}

// Keeps what prepare() found; true when the table cannot be used and nobody was told yet.
bool remember(const std::string& key, const RecordTableState& state) {
  std::lock_guard lock(registry().m);
  Known& k = registry().known[key];
  k.state = state.usable ? Known::State::Ready : Known::State::Unavailable;
  k.checkedAt = Clock::now();
  if (state.usable) return false;
  const bool tell = !k.said;
  k.said = true;
  return tell;
}

}  // namespace

RecordTableState prepareRecordTable(db::Connection& conn) {
  RecordTableState state = prepare(conn);
  remember(keyOf(conn), state);
  return state;
}

RecordTableState probeRecordTable(db::Connection& conn) {
  RecordTableState state;
  if (tableExists(conn)) {
    if (std::string problem = tryRecordStatements(conn); !problem.empty()) return unusable(std::move(problem));
  } else {
    try {
      conn.startTransaction();
      conn.execute(kRecordCreate);
      conn.rollback();
    } catch (const std::exception& e) {
      rollbackQuietly(conn);
      return unusable(e.what());
    }
    state.missing = true;
  }
  state.usable = true;
  return state;
}

std::string describeRecordTable(const RecordTableState& state, int days) {
  const std::string table(kRecordTable);
  if (days <= 0) return "orders sent again are not recognised ([PEDIDOS] DiasRepeticao = 0)";
  const std::string span = "orders sent again within " + std::to_string(days) + " days are recognised";
  if (!state.usable) {
    std::string problem;
    for (char c : state.problem) problem += (c == '\r' || c == '\n') ? ' ' : c;
    return "the table " + table + " cannot be used (" + problem +
           "): orders are stored without recognising those sent again";
  }
  if (state.missing) return span + "; the table " + table + " is created at start";
  return span + (state.created ? " (table " + table + " created)" : " (table " + table + ")");
}

bool recordUsable(db::Connection& conn, int days) {
  if (days <= 0) return false;
  // Its statements commit and roll back transactions of their own: in the caller's
  // transaction they would end it, and what follows would run outside any.
  if (conn.inTransaction()) throw std::logic_error("recordUsable: the connection is inside a transaction");
  Registry& r = registry();
  const std::string key = keyOf(conn);
  auto ready = [&](std::unique_lock<std::mutex>& lock) {
    Known& k = r.known[key];
    if (k.state != Known::State::Ready) return false;
    const auto now = Clock::now();
    const bool due = !k.purged || now - k.purgedAt >= kPurgeEvery;
    if (due) {
      k.purged = true;
      k.purgedAt = now;
    }
    lock.unlock();
    if (due) purge(conn, days);
    return true;
  };
  // What is known already: ready (purged when due), or found unusable a short while ago.
  auto decided = [&]() -> std::optional<bool> {
    std::unique_lock lock(r.m);
    if (ready(lock)) return true;
    const Known& k = r.known[key];
    if (k.state == Known::State::Unavailable && Clock::now() - k.checkedAt < kRecheck) return false;
    return std::nullopt;
  };
  if (const auto known = decided()) return *known;
  // One batch prepares the table; the others of this process wait for it (as long as
  // one batch may wait on the database), then use what it found.
  std::unique_lock preparing(r.preparing, std::chrono::seconds(conn.openedWith().waitSeconds()));
  if (!preparing.owns_lock()) return false;
  if (const auto known = decided()) return *known;
  const RecordTableState state = prepare(conn);
  const bool tell = remember(key, state);
  if (state.usable) {
    std::unique_lock lock(r.m);
    return ready(lock);
  }
  if (tell) reportFailureLine("FAIL orders: " + describeRecordTable(state, days));
  return false;
}

void forgetRecordTable(const db::Connection& conn) {
  std::lock_guard lock(registry().m);
  registry().known.erase(keyOf(conn));
}

}  // namespace duna::orders
