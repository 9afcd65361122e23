#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace duna::pooler {

// Row changes applied in one transaction by a single change batch before it commits.
inline constexpr int kCommitRecords = 100;

inline constexpr std::string_view kRecordNotFoundToUpdate = "Record not found to update...";
inline constexpr std::string_view kReflectNoKeys =
    "Invalid insert, table %s no have keys defined to use in Reflect Changes...";

// A batch is read whole, and refused with a BatchError before anything runs, when its
// layout, names or values are wrong, or when it would update or delete in a table for
// which it marks no key field. Then its changes run in order. A failing change stops
// the work, rolls the open transaction back and is thrown again with the database's
// message.
//
// Reflected batches ("reflectionchanges" true) report every inserted and updated row
// as stored. The report of a batch list is a JSON array with one object per batch that
// reported rows:
//   {"TableName":"T", "mycomptag":"...", "reflectionlines":[ENTRY, ...]}
// and each ENTRY is
//   {"DWFIELDBOOKMARK":"<the row's bookmark as sent>", "line":["mmInsert", V1, ..., Vn]}
// where the line is written as a change line: the mode, then one value per field
// definition in the batch's order, each a JSON string in the form a line carries it
// (Base64 for texts and bytes, D as the decimal mark, whole seconds since 1899-12-30,
// the string null for null).

// One change batch ("ApplyUpdates"): commits after every kCommitRecords changes and at
// the end; what was committed before a failure stays, and the failure's message then
// says how many changes were kept. Returns the report, empty when nothing was reported.
// A report (or a value of a reported row) larger than `reportLimit` fails the batch
// with its message as soon as it passes it.
std::string applyChangeBatch(db::Connection& conn, std::string_view text, const db::ValueLimit& reportLimit = {});

// A batch list ("ApplyUpdates_MassiveCache") in one transaction: a failure leaves
// nothing of any batch. Returns the report, "[]" when nothing was reported.
std::string applyBatchList(db::Connection& conn, std::string_view text, const db::ValueLimit& reportLimit = {});

// A statement list ("ProcessMassiveSQLCache") in one transaction, rolled back when a
// statement fails. Query entries are skipped; `bindParams` gives an executed statement
// the values of its decoded parameter list text. Returns "[]".
using ParamBinder = std::function<void(db::Query& statement, std::string_view paramsText)>;
std::string runStatementList(db::Connection& conn, std::string_view text, const ParamBinder& bindParams);

}  // namespace duna::pooler
