#include "pooler/change_batch.h"

#include "base/text_codec.h"
#include "dataset/dataset_json.h"
#include "pooler/batch_apply.h"
#include "pooler/param_list.h"

namespace duna::pooler {

namespace {

bool hasText(const Param* p) {
  if (!p) return false;
  const std::string text = p->asString();
  return text.find_first_not_of(" \t\r\n") != std::string::npos;
}

// One change batch in `Massive`; then, with `SQL`, that query's rows in `Result`,
// else the single-value text of the reflected rows, if any.
void ApplyUpdates(PoolerCommand& cmd) {
  const std::string massive = cmd.required("Massive").asString();
  const Param* sql = cmd.optional("SQL");
  const bool requery = hasText(sql);
  const std::vector<Param> params = requery ? cmd.statementParams() : std::vector<Param>();
  if (requery) {
    // A query that would end the transaction is refused before the batch is applied.
    try {
      db::Query(cmd.connection(), sql->asString()).prepare();
    } catch (const db::TransactionControlRefused& e) {
      cmd.fail(e.what());
      return;
    } catch (const db::DbError&) {
      // Reported when the query runs, after the batch.
    }
  }
  std::string reflected;
  try {
    reflected = applyChangeBatch(cmd.connection(), massive, cmd.replyLimit());
  } catch (const std::exception& e) {
    cmd.fail(e.what());
    return;
  }
  if (requery) {
    std::string rows;
    const bool ok = cmd.inTransaction([&] {
      db::Query q(cmd.connection(), sql->asString());
      bindParams(q, params);
      rows = cmd.queryResultValue(q);
    });
    if (ok) cmd.setResultValue(std::move(rows));
    return;
  }
  if (!reflected.empty()) cmd.setResult(singleValueToJson(reflected, cmd.encodeStrings()));
}

// A list of change batches in `MassiveCache`, in one transaction.
void ApplyUpdatesMassiveCache(PoolerCommand& cmd) {
  const std::string list = cmd.required("MassiveCache").asString();
  try {
    cmd.setResult(applyBatchList(cmd.connection(), list, cmd.replyLimit()));
  } catch (const std::exception& e) {
    cmd.fail(e.what());
  }
}

// A list of statements in `MassiveSQLCache`, in one transaction.
void ProcessMassiveSQLCache(PoolerCommand& cmd) {
  const std::string list = cmd.required("MassiveSQLCache").asString();
  try {
    cmd.setResult(runStatementList(cmd.connection(), list, [](db::Query& statement, std::string_view paramsText) {
      bindParams(statement, readParamList(paramsText));
    }));
  } catch (const std::exception& e) {
    cmd.fail(e.what());
  }
}

}  // namespace

bool runChangeBatchCommand(std::string_view command, PoolerCommand& cmd) {
  if (equalsNoCase(command, "ApplyUpdates")) ApplyUpdates(cmd);
  else if (equalsNoCase(command, "ApplyUpdates_MassiveCache")) ApplyUpdatesMassiveCache(cmd);
  else if (equalsNoCase(command, "ProcessMassiveSQLCache")) ProcessMassiveSQLCache(cmd);
  else return false;
  return true;
}

}  // namespace duna::pooler
