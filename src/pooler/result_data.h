#pragma once
#include <string>
#include <vector>

#include "db/connection.h"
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

// The dataset JSON text (tag "RESULTDATA") of an opened query's rows. Its rows are
// taken out of the query. Texts longer than their column are cut to its size; trailing
// blanks and empty texts stay.
std::string resultDataJson(db::Connection& conn, db::Query& query, bool encodeStrings);

}  // namespace duna::pooler
