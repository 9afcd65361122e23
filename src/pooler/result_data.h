#pragma once
#include <string>
#include <vector>

#include "db/connection.h"
#include "dataset/dataset_json.h"
#include "dataset/mem_table.h"

namespace duna::pooler {

// The table tag of query rows in pooler replies.
inline constexpr std::string_view kResultDataTag = "RESULTDATA";

// Field definitions of a query's columns, typed from the Firebird column types:
// SMALLINT ftSmallint, INTEGER ftInteger, BIGINT ftLargeint, NUMERIC/DECIMAL ftBCD
// (scale up to 4) or ftFMTBcd with the precision and the scale, DOUBLE PRECISION
// ftFloat, FLOAT ftSingle, CHAR ftFixedChar, VARCHAR ftString (size in characters),
// text BLOBs ftMemo, other BLOBs ftBlob, DATE ftDate, TIME ftTime, TIMESTAMP
// ftDateTime, BOOLEAN ftBoolean. Primary, Required and Autogeneration come from the
// catalogue (primary-key member, NOT NULL, identity column), read in the connection's
// open transaction. Repeated column names get a suffix (_1, _2...).
std::vector<FieldDef> resultFields(db::Connection& conn, const std::vector<db::Column>& columns);

// What the catalogue says of a table's columns is kept for a short while per database
// and table (a query's columns are described at every request otherwise). Statements
// that change metadata, run through the pooler, drop what is kept.
bool changesMetadata(std::string_view sql);
void forgetCatalogue();

// Runs a query and writes the dataset JSON text (tag "RESULTDATA") of its rows into
// `out` as they are fetched; no row is held. Texts longer than their column are cut to
// its size; trailing blanks and empty texts stay.
void writeResultData(db::Connection& conn, db::Query& query, JsonSink& out, bool encodeStrings);
// Runs a query and fetches every row, keeping none.
void fetchAndDrop(db::Query& query);

}  // namespace duna::pooler
