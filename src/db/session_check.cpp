#include "db/session_check.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duna::db {

using namespace Firebird;

namespace {

// Which of the attachments named in IDS (",12,15,") hold USER_SESSION context
// variables (in the same form), and how many preserve-rows temporary tables the
// database has. Its one row comes back with the execute: one round trip.
constexpr std::string_view kStateReadSql =
    "EXECUTE BLOCK (IDS VARCHAR(8000) CHARACTER SET ASCII = ?)\n"
    "RETURNS (WITH_STATE VARCHAR(8000) CHARACTER SET ASCII, TEMP_TABLES INTEGER) AS\n"
    "  DECLARE ATT BIGINT;\n"
    "BEGIN\n"
    "  WITH_STATE = ',';\n"
    "  FOR SELECT DISTINCT MON$ATTACHMENT_ID FROM MON$CONTEXT_VARIABLES WHERE MON$TRANSACTION_ID IS NULL\n"
    "    INTO ATT DO\n"
    "    IF (POSITION(',' || ATT || ',' IN IDS) > 0) THEN WITH_STATE = WITH_STATE || ATT || ',';\n"
    "  SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_TYPE = 4 INTO TEMP_TABLES;\n"
    "  SUSPEND;\n"
    "END";
// Attachments named in one read: their IDS text stays within its 8000 characters.
constexpr size_t kIdsPerRead = 200;

// Whether the attachment holds rows in any preserve-rows temporary table (listed
// afresh), each read by a statement of its own.
constexpr std::string_view kTempRowsSql =
    "EXECUTE BLOCK RETURNS (TEMP_ROWS INTEGER) AS\n"
    "  DECLARE NAME VARCHAR(63);\n"
    "  DECLARE FOUND INTEGER;\n"
    "BEGIN\n"
    "  TEMP_ROWS = 0;\n"
    "  FOR SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$RELATION_TYPE = 4 INTO NAME DO\n"
    "  BEGIN\n"
    "    EXECUTE STATEMENT 'SELECT COUNT(*) FROM (SELECT FIRST 1 1 AS X FROM \"' || REPLACE(NAME, '\"', '\"\"') || '\")'\n"
    "      INTO FOUND;\n"
    "    TEMP_ROWS = TEMP_ROWS + FOUND;\n"
    "  END\n"
    "  SUSPEND;\n"
    "END";

// Read only: a read-committed read-only transaction is committed as it starts, so its
// start and end write nothing.
const unsigned char kTpbReadOnly[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                      isc_tpb_wait};

// The server did not answer a call within the time limit.
struct NoAnswer {};
// An answer not of the form asked for.
struct Unexpected {};

class Checker {
 public:
  Checker(Watchdog& watchdog, int timeoutSeconds) : watchdog_(watchdog), timeout_(timeoutSeconds) {}
  ~Checker() { st_.dispose(); }

  // Runs `call` on the attachment within the time limit: false when it failed,
  // NoAnswer when the server let the time pass.
  template <class F>
  bool bounded(IAttachment* att, F&& call) {
    Watchdog::Guard guard =
        watchdog_.watch(att, Watchdog::kNever, std::chrono::steady_clock::now() + std::chrono::seconds(timeout_));
    bool ok = true;
    try {
      call();
    } catch (const FbException&) {
      ok = false;
    } catch (const Unexpected&) {
      ok = false;
    }
    if (guard.release()) throw NoAnswer{};
    return ok;
  }

  int64_t attachmentId(IAttachment* att) {
    const unsigned char items[] = {isc_info_attachment_id, isc_info_end};
    unsigned char buf[32] = {};
    att->getInfo(&st_, sizeof items, items, sizeof buf, buf);
    if (buf[0] != isc_info_attachment_id) throw Unexpected{};  // no answer to the item
    const unsigned len = buf[1] | (buf[2] << 8);
    int64_t id = 0;
    for (unsigned i = 0; i < len && i < 8 && 3 + i < sizeof buf; ++i) id |= static_cast<int64_t>(buf[3 + i]) << (8 * i);
    return id;
  }

  // Runs the one-row statement (prepared on its first use and kept) in a fresh
  // read-only transaction: `fill` writes its input message, `read` reads its output.
  template <class Fill, class Read>
  void runOnce(IAttachment* att, IStatement*& stmt, std::string_view sql, Fill&& fill, Read&& read) {
    ITransaction* tra = att->startTransaction(&st_, sizeof kTpbReadOnly, kTpbReadOnly);
    IMessageMetadata* in = nullptr;
    IMessageMetadata* out = nullptr;
    try {
      if (!stmt) stmt = att->prepare(&st_, tra, 0, sql.data(), SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
      in = stmt->getInputMetadata(&st_);
      out = stmt->getOutputMetadata(&st_);
      std::vector<unsigned char> inBuf(in->getMessageLength(&st_)), outBuf(out->getMessageLength(&st_));
      fill(in, inBuf.data());
      stmt->execute(&st_, tra, in, inBuf.data(), out, outBuf.data());
      read(out, outBuf.data());
      in->release();
      out->release();
      in = out = nullptr;
      tra->commit(&st_);
    } catch (...) {
      if (in) in->release();
      if (out) out->release();
      try {
        tra->rollback(&st_);
      } catch (const FbException&) {
        tra->release();
      }
      throw;
    }
  }

  // The integer of an output column; nullopt when it is null or not an integer.
  std::optional<int32_t> integer(IMessageMetadata* out, unsigned i, const unsigned char* buf) {
    if (out->getCount(&st_) <= i || (out->getType(&st_, i) & ~1u) != SQL_LONG) return std::nullopt;
    int16_t null;
    std::memcpy(&null, buf + out->getNullOffset(&st_, i), sizeof null);
    if (null) return std::nullopt;
    int32_t v;
    std::memcpy(&v, buf + out->getOffset(&st_, i), sizeof v);
    return v;
  }

  std::optional<std::string> text(IMessageMetadata* out, unsigned i, const unsigned char* buf) {
    if (out->getCount(&st_) <= i || (out->getType(&st_, i) & ~1u) != SQL_VARYING) return std::nullopt;
    int16_t null;
    std::memcpy(&null, buf + out->getNullOffset(&st_, i), sizeof null);
    if (null) return std::nullopt;
    uint16_t len;
    const unsigned char* p = buf + out->getOffset(&st_, i);
    std::memcpy(&len, p, sizeof len);
    return std::string(reinterpret_cast<const char*>(p + sizeof len), len);
  }

  // The monitoring read on `carrier` for the attachments whose ids are in `ids`:
  // which of them hold context variables (",12,"), and the number of preserve-rows
  // temporary tables.
  void readState(KeptAttachment& carrier, const std::string& ids, std::string& withState, int32_t& tempTables) {
    runOnce(
        carrier.att, carrier.stateRead, kStateReadSql,
        [&](IMessageMetadata* in, unsigned char* buf) {
          if (in->getCount(&st_) != 1 || (in->getType(&st_, 0) & ~1u) != SQL_VARYING || in->getLength(&st_, 0) < ids.size())
            throw Unexpected{};
          const uint16_t len = static_cast<uint16_t>(ids.size());
          unsigned char* p = buf + in->getOffset(&st_, 0);
          std::memcpy(p, &len, sizeof len);
          std::memcpy(p + sizeof len, ids.data(), ids.size());
          const int16_t notNull = 0;
          std::memcpy(buf + in->getNullOffset(&st_, 0), &notNull, sizeof notNull);
        },
        [&](IMessageMetadata* out, const unsigned char* buf) {
          auto listed = text(out, 0, buf);
          auto tables = integer(out, 1, buf);
          if (!listed || !tables) throw Unexpected{};
          withState = *listed;
          tempTables = *tables;
        });
  }

  ITransaction* startReading(IAttachment* att) {
    return att->startTransaction(&st_, sizeof kTpbReadOnly, kTpbReadOnly);
  }

  int32_t tempRows(KeptAttachment& k) {
    int32_t rows = -1;
    runOnce(
        k.att, k.tempRows, kTempRowsSql, [](IMessageMetadata*, unsigned char*) {},
        [&](IMessageMetadata* out, const unsigned char* buf) { rows = integer(out, 0, buf).value_or(-1); });
    return rows;
  }

 private:
  Watchdog& watchdog_;
  const int timeout_;

 public:
  ThrowStatusWrapper st_{fb_get_master_interface()->getStatus()};
};

}  // namespace

bool renewReading(KeptAttachment& k, Watchdog& watchdog, int timeoutSeconds) {
  if (!k.reading || !k.readingUsed) return true;
  Checker c(watchdog, timeoutSeconds);
  try {
    const bool ended = c.bounded(k.att, [&] { k.reading->commit(&c.st_); });
    if (!ended) k.reading->release();
    k.reading = nullptr;
    k.readingUsed = false;
    return ended && c.bounded(k.att, [&] { k.reading = c.startReading(k.att); });
  } catch (const NoAnswer&) {
    return false;
  }
}

void releaseFixedStatements(KeptAttachment& kept) {
  for (auto& [text, stmt] : kept.statements) stmt->release();
  kept.statements.clear();
  kept.statementsFormats.clear();
}

void releaseStatements(KeptAttachment& kept) {
  releaseFixedStatements(kept);
  for (IStatement** s : {&kept.stateRead, &kept.tempRows}) {
    if (*s) (*s)->release();
    *s = nullptr;
  }
  if (kept.reading) {
    ThrowStatusWrapper st(fb_get_master_interface()->getStatus());
    try {
      kept.reading->commit(&st);
    } catch (const FbException&) {
      kept.reading->release();  // a dead or cut link
    }
    st.dispose();
    kept.reading = nullptr;
  }
}

std::vector<SessionState> checkSessionState(std::vector<KeptAttachment>& atts, Watchdog& watchdog,
                                            int timeoutSeconds) {
  std::vector<SessionState> state(atts.size(), SessionState::Clean);
  Checker checker(watchdog, timeoutSeconds);
  try {
    // The borrower's transaction ends, with what it held.
    for (size_t i = 0; i < atts.size(); ++i) {
      KeptAttachment& k = atts[i];
      if (!k.reading || !k.readingUsed) continue;
      if (!checker.bounded(k.att, [&] { k.reading->commit(&checker.st_); })) {
        k.reading->release();
        state[i] = SessionState::NotClean;
      }
      k.reading = nullptr;
      k.readingUsed = false;
    }
    // Each attachment's id, asked once in its life.
    for (size_t i = 0; i < atts.size(); ++i)
      if (!atts[i].id && !checker.bounded(atts[i].att, [&] { atts[i].id = checker.attachmentId(atts[i].att); }))
        state[i] = SessionState::NotClean;

    bool tempTables = false;
    for (size_t from = 0; from < atts.size(); from += kIdsPerRead) {
      const size_t to = std::min(atts.size(), from + kIdsPerRead);
      std::string ids = ",";
      for (size_t i = from; i < to; ++i)
        if (state[i] == SessionState::Clean) ids += std::to_string(atts[i].id) + ",";
      // On the first of them that answers; one that fails is not kept, and the next
      // one carries the read.
      bool read = false;
      for (size_t carrier = from; carrier < to && !read; ++carrier) {
        if (state[carrier] != SessionState::Clean) continue;
        std::string withState;
        int32_t tables = 0;
        read = checker.bounded(atts[carrier].att, [&] { checker.readState(atts[carrier], ids, withState, tables); });
        if (!read) {
          state[carrier] = SessionState::NotClean;
          continue;
        }
        tempTables = tempTables || tables > 0;
        for (size_t i = from; i < to; ++i)
          if (withState.find("," + std::to_string(atts[i].id) + ",") != std::string::npos)
            state[i] = SessionState::NotClean;
      }
    }
    if (tempTables)
      for (size_t i = 0; i < atts.size(); ++i) {
        if (state[i] != SessionState::Clean) continue;
        int32_t rows = -1;
        if (!checker.bounded(atts[i].att, [&] { rows = checker.tempRows(atts[i]); }) || rows != 0)
          state[i] = SessionState::NotClean;
      }
    // The next borrower's transaction.
    for (size_t i = 0; i < atts.size(); ++i) {
      KeptAttachment& k = atts[i];
      if (state[i] != SessionState::Clean || k.reading) continue;
      if (!checker.bounded(k.att, [&] { k.reading = checker.startReading(k.att); })) state[i] = SessionState::NotClean;
    }
  } catch (const NoAnswer&) {
    // A server that let one call time out answers none: none of them is kept.
    for (auto& s : state) s = SessionState::Silent;
  }
  return state;
}

}  // namespace duna::db
