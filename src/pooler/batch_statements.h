#pragma once
#include <string>
#include <string_view>

#include "db/value.h"
#include "pooler/batch_text.h"

namespace duna::pooler {

// Table, field and sequence names go into statement texts as they are, unquoted: only
// a plain identifier (letters, digits, "_" and "$") is accepted. `what` names it in
// the message ("table", "field"...).
void checkIdentifier(std::string_view name, std::string_view what);
// Every name of the batch that its statements may use: the table and every field.
void checkBatchNames(const BatchHeader& h);

// The statements of a change, each ended by the blanks that clients' logs show:
//   INSERT INTO T (F1, F2) VALUES (:F1, :F2)            fields neither auto-generated nor read-only
//   UPDATE T SET F1 = :F1 WHERE K1 = :DWKEY_K1 AND ...   the changed fields, DWFIELDBOOKMARK left out
//   DELETE FROM T WHERE K1 = :K1 AND K2 = :K2
std::string insertSql(const BatchHeader& h);
// Empty when the change leaves no field to set.
std::string updateSql(const BatchHeader& h, const Change& c);
std::string deleteSql(const BatchHeader& h);
inline constexpr std::string_view kOldKeyPrefix = "DWKEY_";

// True for the fields that an insert lists.
bool insertsField(const BatchField& f);
bool isBookmarkName(std::string_view name);

// What a line's value binds, by the field's value type: texts decoded from Base64 (and
// cut to the field's size), bytes decoded from Base64 (none binds null), numbers from
// decimal text with D as the decimal mark, date-times from whole seconds since
// 1899-12-30 00:00:00 (0 or less binds null, except a time of day), booleans from
// 1/0/true/false; the string null, an empty number or date-time bind null. Failures
// are BatchErrors with the conversion's message.
db::Value batchValue(const BatchField& f, const RawValue& raw);
// An old key value of an update, taken as it stands: a text is not decoded.
db::Value oldKeyValue(const BatchField& f, const RawValue& raw);

// The form in which a stored value is reported back: the form of a line's value.
std::string reportValue(const BatchField& f, const db::Value& v);

}  // namespace duna::pooler
