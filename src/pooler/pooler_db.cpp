/*
 * Carries out a client's database commands on one connection and puts the outcome back into the
 * request's own parameter list. `runCommand` finds the command's function, which reads its inputs
 * through `PoolerCommand`, runs its statements inside `inTransaction`, `oneStatement` or
 * `catalogueRead`, and leaves a result or a failure in the command object; `finish` then copies
 * that state into the reply parameters. Failures inside those wrappers are recorded and answered,
 * while a missing parameter or a malformed `Params` text leaves as an exception, so `finish` is
 * not reached. The reply limit of the request is set on a query before it is opened.
 */
#include "pooler/pooler_db.h"

#include "base/metrics.h"

#include <malloc.h>

#include <stdexcept>

#include "db/own_tables.h"
#include "db/sql_text.h"
#include "base/base64.h"
#include "dataset/dataset_json.h"
#include "dataset/lenient_json.h"
#include "pooler/change_batch.h"
#include "pooler/param_list.h"
#include "pooler/result_data.h"
#include "service/reply_body.h"
#include "service/request_params.h"

namespace duna::pooler {
namespace {

// Rethrows the decoder's complaint with the name of the bad piece, because this message is what
// the client gets to read in `MessageError`.
std::string decodeBase64(std::string_view text, std::string_view what) {
  try {
    return base64Decode(text);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error(std::string(what) + " is not valid Base64 text");
  }
}

// Strips spaces and tabs only; line breaks stay, so " true " matches a flag and "true\n" does not.
std::string_view trimmedBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The catalogue commands read with statements of their own and give the connection
// back when done.
template <class F>
void catalogueRead(PoolerCommand& cmd, F&& read) {
  // Declared outside the `try` so that names gathered before a failure still reach `setResult`,
  // next to the recorded error.
  std::string list;
  try {
    read(list);
  } catch (const std::exception& e) {
    cmd.fail(e.what());
  }
  // The close has a `try` of its own because it must also happen after a failed read.
  try {
    cmd.connection().close();
  } catch (const std::exception& e) {
    // The read's failure came first and tells more, so a failing close does not replace its
    // message.
    if (!cmd.failed()) cmd.fail(e.what());
  }
  cmd.setResult(std::move(list));
}

// Names of the first column of a catalogue query, each followed by CR LF.
void appendNames(db::Connection& conn, std::string_view sql, const db::Params& params, std::string& list) {
  // The callers' queries trim the names themselves: catalogue names are blank-padded CHAR columns,
  // and the padding would otherwise stand before the CR LF.
  for (const auto& row : conn.query(sql, params).rows) list += row[0].asString() + "\r\n";
}

// A table's name as the catalogue holds it: as written when such a table exists, else
// in upper case (the stored form of names written without quotes).
std::string catalogueTableName(db::Connection& conn, const std::string& written) {
  // With no table stored as "customer", that text becomes "CUSTOMER"; a table created with the
  // quoted name "Customer" is found as written. The name is bound as a parameter, never joined
  // into the SQL.
  const auto rows = conn.query("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :NAME",
                               {{"NAME", db::Value(written)}});
  if (!rows.rows.empty() && rows.rows[0][0].asInt64() > 0) return written;
  return db::upperAscii(written);
}

}  // namespace

// ---------------------------------------------------------------------------------
// PoolerCommand

const Param& PoolerCommand::required(std::string_view name) const {
  const Param* p = request_.params.find(name);
  if (!p) throw std::runtime_error(std::string(kInvalidDWParam));
  return *p;
}

std::vector<Param> PoolerCommand::statementParams() const {
  const Param* p = request_.params.find("Params");
  if (!p) return {};
  return readParamList(p->asString());
}

namespace {

// The limit is shown in whole megabytes by integer division: 10485760 bytes give "10", and 1572864
// give "1". `kReplyTooLarge` must keep its "%s", since replacing at a position not found would
// throw.
std::string replyTooLargeMessage(uint64_t limit) {
  std::string text(kReplyTooLarge);
  text.replace(text.find("%s"), 2, std::to_string(limit / (1024 * 1024)));
  return text;
}

// Room for the reply envelope around the `Result` value: the other parameters as
// they are now (with room for what the command still writes: Error, MessageError)
// and the result text.
size_t envelopeRoom(const ParamList& params) {
  // An estimate in bytes: a parameter named "SQL" with a value of 800 bytes adds 160 + 3 + 800 +
  // 100 = 1063 to the fixed 1024.
  size_t room = 1024;
  for (const auto& p : params.items()) room += 160 + p.name.size() + p.value.size() + p.value.size() / 8;
  return room;
}

}  // namespace

// Two limits work together here: `boundValues` stops a single oversized value while it is read,
// and the sink stops the text as a whole, less the room for the envelope. The limit on values has
// to be set before the query is opened.
std::string PoolerCommand::queryResultValue(db::Query& query) {
  const Param* result = request_.params.find("Result");
  std::string value;
  if (!result) {
    // The statement must run even when nobody wants its rows, since it may change data or fail.
    fetchAndDrop(query);
    return value;
  }
  const uint64_t limit = request_.maxReplyBytes;
  boundValues(query);
  // The sink writes directly into `value`, as Base64 when `Result` is encoded, so no second copy
  // of a large result is made for the encoding.
  JsonSink sink(value, result->encoded, static_cast<size_t>(limit), envelopeRoom(request_.params),
                replyTooLargeMessage(limit));
  try {
    writeResultData(conn_, query, sink, encodeStrings());
  } catch (const TextTooLarge&) {
    ::malloc_trim(0);  // what was written is freed: give it back now, no reply will
    // Passed on so that the wrapper around the caller's work rolls back and records the message.
    throw;
  }
  return value;
}

// No Base64 and no envelope room here, because this text is only a piece: `OpenDatasets` joins the
// pieces into an array and wraps it afterwards.
void PoolerCommand::appendResultData(db::Query& query, std::string& text) {
  const uint64_t limit = request_.maxReplyBytes;
  boundValues(query);
  JsonSink sink(text, false, static_cast<size_t>(limit), 0, replyTooLargeMessage(limit));
  writeResultData(conn_, query, sink, encodeStrings());
}

db::ValueLimit PoolerCommand::replyLimit() const {
  const uint64_t limit = request_.maxReplyBytes;
  // Zero gives the default limit, the same one the batch functions take when their caller passes
  // none.
  if (limit == 0) return {};
  return {static_cast<size_t>(limit), replyTooLargeMessage(limit)};
}

void PoolerCommand::boundValues(db::Query& query) const {
  db::ValueLimit limit = replyLimit();
  query.limitValues(limit.bytes, std::move(limit.message));
}

// Judged by the text alone and before the statement runs, so a metadata change that then fails
// also empties the kept reads, which costs no more than reading them again.
void PoolerCommand::clientStatementsFollow(std::string_view sql) {
  if (changesMetadata(sql)) forgetCatalogue();
}

// The last call wins: a second failure replaces the first message, which is why `catalogueRead`
// asks `failed()` before reporting a close.
void PoolerCommand::fail(std::string message) {
  failed_ = true;
  message_ = std::move(message);
}

// Runs while another exception is being handled; one escaping from here would take the place of
// the failure that the client should be told about.
void PoolerCommand::rollbackQuietly() {
  try {
    conn_.rollback();
  } catch (...) {
  }
}

// Must run once, after the command's function: it moves the result out of the command object.
void PoolerCommand::finish() {
  ParamList& list = request_.params;
  if (failed_) {
    ensureParam(list, "MessageError", DataType::String, true).setAsString(message_);
    Metrics::instance().poolerFailures.add();
    reportFailureLine("Falha \"Pooler\": " + message_);
  }
  // Written on success too, because the parameter still holds what the client sent.
  setParamBoolean(ensureParam(list, "Error", DataType::Boolean, false), failed_);
  if (Param* r = list.find("Result")) {
    if (result_ && resultIsValue_) {
      // The value already has the parameter's own form, so it is moved in without `setAsString`;
      // the null mark must then be cleared by hand.
      r->value = std::move(*result_);
      r->isNull = false;
    } else {
      // A command that set no result, such as a failed query, leaves an empty text here instead of
      // the value the client sent in.
      r->setAsString(result_ ? *result_ : std::string());
    }
  }
  request_.result = failed_ ? kResultNOK : kResultOK;
}

// ---------------------------------------------------------------------------------
// Dispatch

bool TRESTDWPoolerDB::runCommand(std::string_view command, PoolerRequest& request) {
  using Run = void (*)(PoolerCommand&);
  // The lambdas capture nothing, so they convert to the plain function pointer; they fix
  // `withParams`, the one difference between the two ExecuteCommand forms.
  static constexpr std::pair<std::string_view, Run> kCommands[] = {
      {"ExecuteCommandJSON", [](PoolerCommand& c) { ExecuteCommandJSON(c, true); }},
      {"ExecuteCommandPureJSON", [](PoolerCommand& c) { ExecuteCommandJSON(c, false); }},
      {"InsertMySQLReturnID", InsertMySQLReturnID},
      {"InsertMySQLReturnID_PARAMS", InsertMySQLReturnID},
      {"GetTableNames", GetTableNames},
      {"GetFieldNames", GetFieldNames},
      {"GetKeyFieldNames", GetKeyFieldNames},
      {"OpenDatasets", OpenDatasets},
  };
  Run run = nullptr;
  for (const auto& [name, fn] : kCommands)
    if (equalsNoCase(name, command)) run = fn;
  // These names repeat those in `runChangeBatchCommand`, so that an unknown command is turned down
  // before `Error` is demanded of it. A batch command added there must be added here as well, or
  // it is never reached.
  const bool changeBatch = equalsNoCase(command, "ApplyUpdates") || equalsNoCase(command, "ApplyUpdates_MassiveCache") ||
                           equalsNoCase(command, "ProcessMassiveSQLCache");
  if (!run && !changeBatch) return false;

  PoolerCommand cmd(request, conn_);
  // Every database command reads Error first (the client sends false). Connection
  // definitions of the request are not applied: the connection always reaches the
  // database of the configuration file.
  (void)cmd.required("Error");
  if (changeBatch) {
    if (!runChangeBatchCommand(command, cmd)) return false;
  } else {
    run(cmd);
  }
  // Reached after recorded failures as well as successes; an exception from the command's function
  // skips it and leaves the reply parameters unwritten.
  cmd.finish();
  return true;
}

// ---------------------------------------------------------------------------------
// Commands

void ExecuteCommandJSON(PoolerCommand& cmd, bool withParams) {
  const std::string sql = cmd.required("SQL").asString();
  const bool execute = cmd.required("Execute").asBoolean();
  const std::vector<Param> params = withParams ? cmd.statementParams() : std::vector<Param>();
  // Only a query returns a dataset, so `binaryRequest` does not stop a statement sent with
  // `Execute` true.
  if (!execute && listFlag(cmd.params(), "binaryRequest")) {
    cmd.fail(std::string(kBinaryDeclined));
    return;
  }
  cmd.clientStatementsFollow(sql);
  std::string result;
  // The query is built inside the work, so failures in preparing, binding and running are all
  // recorded the same way.
  const bool ok = cmd.oneStatement([&] {
    db::Query q(cmd.connection(), sql);
    bindParams(q, params);
    if (execute) {
      q.execute();
      result = singleValueToJson(kCommandOK, true);
    } else {
      result = cmd.queryResultValue(q);
    }
  });
  // The failure is already recorded; with no result set, `finish` writes an empty `Result`.
  if (!ok) return;
  // The two setters are not interchangeable: the COMMANDOK text still has to take the parameter's
  // form, while the rows were written in that form already.
  if (execute)
    cmd.setResult(std::move(result));
  else
    cmd.setResultValue(std::move(result));
}

void InsertMySQLReturnID(PoolerCommand& cmd) {
  const std::string sql = cmd.required("SQL").asString();
  const std::vector<Param> params = cmd.statementParams();
  cmd.clientStatementsFollow(sql);
  // Stays "-1" when the statement fails, returns no ID column or no row, or returns a null ID; a
  // first row with ID 42 gives "42".
  std::string id = "-1";
  cmd.oneStatement([&] {
    // The appended query is for databases that run two statements in one text; here
    // the text is one statement, and the client's text decides which: whatever it
    // returns (a SELECT, RETURNING, a procedure's outputs), only its first row is read,
    // its values within the reply limit.
    db::Query q(cmd.connection(), sql + "; SELECT LAST_INSERT_ID()ID");
    bindParams(q, params);
    cmd.boundValues(q);
    q.openFirst();
    const int col = q.result().columnIndex("ID");
    if (col >= 0 && !q.rows().empty() && !q.rows()[0][static_cast<size_t>(col)].isNull())
      id = std::to_string(q.rows()[0][static_cast<size_t>(col)].asInt64());
  });
  cmd.setResult(cmd.failed() ? std::string("-1") : id);
}

void GetTableNames(PoolerCommand& cmd) {
  // COALESCE counts a null flag or type as 0; a bare comparison with null would drop those tables
  // from the list.
  catalogueRead(cmd, [&](std::string& list) {
    // Persistent, external and temporary tables of the user; no views, no system
    // tables, none of the server's own.
    const auto rows = cmd.connection().query(
        "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS\n"
        "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL\n"
        "  AND COALESCE(RDB$RELATION_TYPE, 0) IN (0, 2, 4, 5)\n"
        "ORDER BY RDB$RELATION_NAME");
    // The server's own tables are left out here, by name, as the query does not know them.
    for (const auto& row : rows.rows)
      if (!db::isOwnTable(row[0].asString())) list += row[0].asString() + "\r\n";
  });
}

void GetFieldNames(PoolerCommand& cmd) {
  // Read before `catalogueRead`, so a missing name is thrown to the dispatch's caller and the
  // connection is not closed.
  const std::string table = cmd.required("TableName").asString();
  catalogueRead(cmd, [&](std::string& list) {
    db::Connection& conn = cmd.connection();
    // The name lookup is a query of its own that runs first, while the arguments are built. An
    // unknown table gives an empty list, not a failure.
    appendNames(conn,
                "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS\n"
                "WHERE RDB$RELATION_NAME = :NAME ORDER BY RDB$FIELD_POSITION",
                {{"NAME", db::Value(catalogueTableName(conn, table))}}, list);
  });
}

void GetKeyFieldNames(PoolerCommand& cmd) {
  const std::string table = cmd.required("TableName").asString();
  catalogueRead(cmd, [&](std::string& list) {
    db::Connection& conn = cmd.connection();
    // Names follow the order of the key's index, not that of the table's columns; a table without
    // a primary key gives an empty list.
    appendNames(conn,
                "SELECT TRIM(S.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS RC\n"
                "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = RC.RDB$INDEX_NAME\n"
                "WHERE RC.RDB$RELATION_NAME = :NAME AND RC.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY'\n"
                "ORDER BY S.RDB$FIELD_POSITION",
                {{"NAME", db::Value(catalogueTableName(conn, table))}}, list);
  });
}

// All entries share one transaction and one outcome: when any of them fails, the datasets already
// joined are discarded with it.
void OpenDatasets(PoolerCommand& cmd) {
  const std::string lines = cmd.required("LinesDataset").asString();
  std::string joined;
  const bool ok = cmd.inTransaction([&] {
    // Parsed inside the work so that malformed text becomes a recorded failure.
    const json::Value doc = json::parse(lines);
    if (doc.kind != json::Kind::Array) throw std::runtime_error("LinesDataset is not a list of queries");
    for (const auto& entry : doc.elements) {
      const auto& m = entry.members;
      if (entry.kind != json::Kind::Object || m.empty())
        throw std::runtime_error("LinesDataset holds an entry that is not a query object");
      // Members are taken by position and their names ignored: SQL, parameters, binary flag. An
      // entry too short to hold the flag counts as false.
      auto flag = [&](size_t i) { return i < m.size() && equalsNoCase(trimmedBlank(m[i].value.text), "true"); };
      const std::string sql = decodeBase64(m[0].value.text, "The SQL of a LinesDataset entry");
      cmd.clientStatementsFollow(sql);
      const std::string paramText = m.size() > 1 ? decodeBase64(m[1].value.text, "The PARAMS of a LinesDataset entry") : "";
      if (flag(2)) throw std::runtime_error(std::string(kBinaryDeclined));
      db::Query q(cmd.connection(), sql);
      bindParams(q, readParamList(paramText));
      if (!joined.empty()) joined += ", ";
      cmd.appendResultData(q, joined);
    }
  });
  // Replaces the partial text with one Base64 status object, so the client still gets an array
  // with a single element.
  if (!ok) joined = base64Encode("{\"STATUS\":\"NOK\",\"MENSSAGE\":\"" + cmd.message() + "\"}");
  // Set after a failure too, unlike in `ExecuteCommandJSON`, so `Result` carries the status next
  // to `Error`.
  cmd.setResult(singleValueToJson("[" + joined + "]", cmd.encodeStrings()));
}

}  // namespace duna::pooler
