/*
 * Turns a parsed change batch into SQL texts and the values bound to them, and turns stored values
 * back into the form a change line carries. Table and field names are pasted into the statements,
 * so they have to be checked first; values travel only as named parameters. Conversions in both
 * directions go through the same reduction of a field's type to a Kind, so moving a type to
 * another Kind changes how it is read and how it is reported. Nothing here keeps state or uses the
 * connection.
 */
#include "pooler/batch_statements.h"

#include <cmath>
#include <stdexcept>

#include "base/text_codec.h"
#include "base/base64.h"
#include "dataset/mem_table.h"
#include "db/sql_text.h"

namespace duna::pooler {

namespace {

// Narrower than the function of the same name in the parameter list code: Unknown, FmtMemo and
// Guid are not texts here.
bool isTextType(DataType t) {
  switch (t) {
    case DataType::String: case DataType::Memo: case DataType::FixedChar: case DataType::WideString:
    case DataType::FixedWideChar: case DataType::WideMemo:
      return true;
    default: return false;
  }
}

bool isByteType(DataType t) {
  switch (t) {
    case DataType::Bytes: case DataType::VarBytes: case DataType::Blob: case DataType::Graphic:
    case DataType::OraBlob: case DataType::OraClob: case DataType::Stream:
      return true;
    default: return false;
  }
}

enum class Kind { Text, Bytes, Int32, Int64, Float, Decimal, Boolean, DateTime, Time, Other };

// Texts and bytes are sorted out first, then the scalar types. A type in none of the lists, such
// as Guid or TimeStampOffset, becomes Other: its value is bound as the text that came, without
// Base64 decoding, unless it is the word null.
Kind kindOf(DataType t) {
  if (isTextType(t)) return Kind::Text;
  if (isByteType(t)) return Kind::Bytes;
  switch (t) {
    case DataType::Smallint: case DataType::Integer: case DataType::Word: case DataType::Shortint:
    case DataType::Byte: case DataType::AutoInc:
      return Kind::Int32;
    case DataType::Largeint: case DataType::LongWord: return Kind::Int64;
    case DataType::Float: case DataType::Single: case DataType::Extended: return Kind::Float;
    case DataType::Currency: case DataType::BCD: case DataType::FMTBcd: return Kind::Decimal;
    case DataType::Boolean: return Kind::Boolean;
    case DataType::Date: case DataType::DateTime: case DataType::TimeStamp: case DataType::OraTimeStamp:
      return Kind::DateTime;
    case DataType::Time: return Kind::Time;
    default: return Kind::Other;
  }
}

// The first `chars` characters of a UTF-8 text.
std::string cutToChars(std::string s, int chars) {
  // A byte of the form 10xxxxxx continues a character, so only the other bytes are counted and the
  // cut falls where the next character starts. With chars 2, the bytes 61 C3 A9 62 are cut at
  // index 3, which keeps both bytes of the second character.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == static_cast<size_t>(chars)) {
        s.resize(i);
        break;
      }
      ++n;
    }
  }
  return s;
}

// The message quotes no more than 60 bytes, so a large value does not fill it.
std::string decodeBase64(std::string_view text) {
  try {
    return base64Decode(text);
  } catch (const std::invalid_argument&) {
    throw BatchError("'" + std::string(text.substr(0, 60)) + "' is not a valid Base64 text");
  }
}

// Numbers travel with the letter D as their decimal mark.
std::string withPointMark(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == 'D' || c == 'd') c = '.';
  return s;
}

// Quotient and remainder both truncate toward zero: -108000 gives days -1 and rest -21600, and
// dropping the sign of the rest gives 06:00.
db::DateTime fromSeconds(int64_t seconds) {
  // Before 1899-12-30 the count is negative and the time of day still counts forward
  // from midnight, as in the clients' own date-times: -1 day and 6 hours is 1899-12-29 06:00.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) rest = -rest;
  db::DateTime t = db::DateTime::fromDays(static_cast<double>(days));
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

// Numbers, date-times and other values that are not texts or bytes.
db::Value scalarValue(Kind kind, std::string_view text) {
  // The word null is tested before the kind, so it binds null for every kind handled here. The
  // conversions use the trimmed text, while Other returns the text with its blanks.
  const std::string_view t = trimmedValue(text);
  if (equalsNoCase(t, "null")) return {};
  try {
    switch (kind) {
      case Kind::Int32:
        if (t.empty()) return {};
        return db::Value(strToInt32(t));
      case Kind::Int64:
        if (t.empty()) return {};
        return db::Value(strToInt64(t));
      case Kind::Float:
        if (t.empty()) return {};
        return db::Value(strToFloat(withPointMark(t)));
      case Kind::Decimal: {
        if (t.empty()) return {};
        auto d = Decimal::parse(withPointMark(t));
        if (!d) throw BatchError("'" + std::string(text) + "' is not a valid floating point value");
        return db::Value(d->text());  // the database converts the exact text to its scale
      }
      case Kind::Boolean:
        if (t.empty()) return {};
        if (t == "1") return db::Value(true);
        if (t == "0") return db::Value(false);
        return db::Value(equalsNoCase(t, "true"));
      case Kind::DateTime:
      case Kind::Time: {
        if (t.empty()) return {};
        const int64_t seconds = strToInt64(t);
        // Zero is the empty date of the clients; a time of day may well be midnight.
        if (seconds == 0 && kind == Kind::DateTime) return {};
        return db::Value(fromSeconds(seconds));
      }
      default: return db::Value(std::string(text));
    }
  } catch (const BatchError&) {
    // Already carries its final message; the handler below turns the other conversion failures
    // into BatchErrors.
    throw;
  } catch (const std::exception& e) {
    throw BatchError(e.what());
  }
}

}  // namespace

void checkIdentifier(std::string_view name, std::string_view what) {
  if (!db::isPlainIdentifier(name))
    throw BatchError("Invalid " + std::string(what) + " name \"" + std::string(name.substr(0, 100)) +
                     "\": only letters, digits, _ and $ are accepted");
}

// Has to pass before the statement builders run, because they paste table and field names without
// a check of their own.
void checkBatchNames(const BatchHeader& h) {
  checkIdentifier(h.tableName, "table");
  for (const auto& f : h.fields) checkIdentifier(f.name, "field");
}

bool isBookmarkName(std::string_view name) { return equalsNoCase(name, kBookmarkFieldName); }

bool insertsField(const BatchField& f) { return !f.autoGenerated && !f.readOnly && !isBookmarkName(f.name); }

std::string insertSql(const BatchHeader& h) {
  std::string cols, vals;
  for (const auto& f : h.fields) {
    if (!insertsField(f)) continue;
    if (!cols.empty()) {
      cols += ", ";
      vals += ", ";
    }
    cols += f.name;
    vals += ':';
    vals += f.name;
  }
  return "INSERT INTO " + h.tableName + " (" + cols + ") VALUES (" + vals + ") ";
}

namespace {
// Without a key field nothing is appended and the statement would reach every row, so callers
// depend on such batches having been refused earlier.
void appendKeyConditions(std::string& sql, const BatchHeader& h, std::string_view prefix) {
  bool first = true;
  for (const auto& f : h.fields) {
    if (!f.key) continue;
    sql += first ? " WHERE " : " AND ";
    first = false;
    sql += f.name;
    sql += " = :";
    sql += prefix;
    sql += f.name;
  }
}
}  // namespace

// The prefix keeps a key's old value apart from its new one. When key K itself changes, the text
// is "UPDATE T SET K = :K WHERE K = :DWKEY_K ", with two parameters that can hold different
// values.
std::string updateSql(const BatchHeader& h, const Change& c) {
  std::string sets;
  for (const auto& name : c.changedNames) {
    if (isBookmarkName(name)) continue;
    if (!sets.empty()) sets += ", ";
    sets += name;
    sets += " = :";
    sets += name;
  }
  if (sets.empty()) return {};
  std::string sql = "UPDATE " + h.tableName + " SET " + sets;
  appendKeyConditions(sql, h, kOldKeyPrefix);
  return sql + " ";
}

std::string deleteSql(const BatchHeader& h) {
  std::string sql = "DELETE FROM " + h.tableName;
  appendKeyConditions(sql, h, "");
  return sql + "  ";
}

db::Value batchValue(const BatchField& f, const RawValue& raw) {
  if (!raw) return {};
  const Kind kind = kindOf(f.type);
  if (kind == Kind::Text) {
    // Tested before decoding because these four letters are themselves valid Base64. For texts the
    // match is exact; for bytes, case and surrounding blanks do not matter.
    if (*raw == "null") return {};
    std::string text = decodeBase64(*raw);
    // The size counts characters of the decoded text, so the cut follows the decoding. Memo types
    // and a size of 0 mean no cut.
    const bool sized = f.type != DataType::Memo && f.type != DataType::WideMemo;
    if (sized && f.size > 0) text = cutToChars(std::move(text), f.size);
    return db::Value(std::move(text));
  }
  if (kind == Kind::Bytes) {
    if (equalsNoCase(trimmedValue(*raw), "null")) return {};
    std::string bytes = decodeBase64(*raw);
    if (bytes.empty()) return {};
    return db::Value(db::Bytes{std::move(bytes)});
  }
  return scalarValue(kind, *raw);
}

// Bytes are not decoded either, and a text is not cut to the field's size. The word null in a text
// key stays a text; only an absent value binds null.
db::Value oldKeyValue(const BatchField& f, const RawValue& raw) {
  if (!raw) return {};
  const Kind kind = kindOf(f.type);
  if (kind == Kind::Text) return db::Value(*raw);
  if (kind == Kind::Bytes) return db::Value(db::Bytes{*raw});
  return scalarValue(kind, *raw);
}

std::string reportValue(const BatchField& f, const db::Value& v) {
  if (v.isNull()) return "null";
  switch (kindOf(f.type)) {
    case Kind::Text: return base64Encode(v.asString());
    case Kind::Bytes: return base64Encode(v.asString());
    case Kind::Int32:
    case Kind::Int64: {
      // An integer field may be stored as a floating value; it is rounded to the nearest whole
      // number, so 12.0 is reported as 12.
      if (const double* d = std::get_if<double>(&v.variant())) return std::to_string(std::llround(*d));
      return std::to_string(v.asInt64());
    }
    case Kind::Float:
    case Kind::Decimal: {
      char buf[kMaxFloatChars];
      return std::string(buf, writeFloat(buf, v.asDouble(), 'D'));
    }
    case Kind::Boolean: {
      if (const bool* b = std::get_if<bool>(&v.variant())) return *b ? "true" : "false";
      return v.asInt64() != 0 ? "true" : "false";
    }
    case Kind::DateTime:
    case Kind::Time: {
      // A day fraction is rarely exact in binary, so the seconds are rounded rather than
      // truncated: 1.25 days gives 108000.
      const double days = v.asDateTime().toDays();
      return std::to_string(std::llround(days * 86400.0));
    }
    default: return v.asString();
  }
}

}  // namespace duna::pooler
