/*
 * Reads the parameter list a client sends beside a statement and binds its entries to a query. The
 * text becomes Param entries first, still holding their values as text; conversion to database
 * values happens at binding, by each entry's value type. A list that cannot be read therefore
 * fails before any binding, while a value that cannot be converted fails only if the statement
 * uses that parameter. Failures of both sorts are thrown as std::runtime_error with a message
 * meant for the reply.
 */
#include "pooler/param_list.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <stdexcept>

#include "db/sql_text.h"
#include "base/base64.h"
#include "dataset/lenient_json.h"
#include "dataset/type_names.h"

namespace duna::pooler {
namespace {

// Unknown counts as text because readParamList gives that type to entries whose type name it does
// not recognise.
bool isTextType(DataType t) {
  switch (t) {
    case DataType::Unknown: case DataType::String: case DataType::FixedChar: case DataType::WideString:
    case DataType::Memo: case DataType::FmtMemo: case DataType::WideMemo: case DataType::FixedWideChar:
    case DataType::Guid:
      return true;
    default:
      return false;
  }
}

bool isIntegerType(DataType t) {
  switch (t) {
    case DataType::Smallint: case DataType::Integer: case DataType::Word: case DataType::AutoInc:
    case DataType::Largeint: case DataType::LongWord: case DataType::Shortint: case DataType::Byte:
      return true;
    default:
      return false;
  }
}

bool isFloatType(DataType t) {
  switch (t) {
    case DataType::Float: case DataType::Currency: case DataType::BCD: case DataType::FMTBcd:
    case DataType::Extended: case DataType::Single:
      return true;
    default:
      return false;
  }
}

bool isDateType(DataType t) {
  switch (t) {
    case DataType::Date: case DataType::Time: case DataType::DateTime: case DataType::TimeStamp:
    case DataType::OraTimeStamp: case DataType::TimeStampOffset:
      return true;
    default:
      return false;
  }
}

bool isBytesType(DataType t) {
  switch (t) {
    case DataType::Bytes: case DataType::VarBytes: case DataType::Blob: case DataType::Graphic:
    case DataType::OraBlob: case DataType::OraClob: case DataType::Stream: case DataType::TypedBinary:
    case DataType::ParadoxOle: case DataType::DBaseOle:
      return true;
    default:
      return false;
  }
}

// Strips blanks and tabs only. Line breaks stay, which is why readParamList looks for them
// separately.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Quotes the value as it came, before trimming or changes of the decimal mark. It never returns,
// so callers need no value to return after it.
[[noreturn]] void notConverted(const Param& p, std::string_view what) {
  throw std::runtime_error("'" + p.value + "' is not a valid " + std::string(what) + " value for parameter " + p.name);
}

// The bounds lo and hi are inclusive. std::from_chars takes no plus sign, so one is removed first,
// and the whole text has to be consumed: "12a" is refused rather than read as 12. A number too
// large for 64 bits is reported through ec.
int64_t parseInteger(const Param& p, std::string_view s, int64_t lo, int64_t hi) {
  s = trimmed(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) notConverted(p, "integer");
  return v;
}

// Takes a copy because the marks are rewritten in it. D and the comma both become a point, so
// "1,5" is 1.5, but "1.234,5" turns into "1.234.5" and is refused: grouping marks are not
// accepted. The finite test is needed because std::from_chars also reads "inf" and "nan".
double parseFloat(const Param& p, std::string s) {
  for (auto& c : s)
    if (c == 'D' || c == 'd' || c == ',') c = '.';
  std::string_view t = trimmed(s);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) notConverted(p, "floating point");
  return v;
}

// Seconds since 1899-12-30 00:00:00 (the wire form of date-times), or an ISO date with
// an optional time of day.
db::DateTime parseDate(const Param& p, std::string_view s) {
  s = trimmed(s);
  bool digitsOnly = !s.empty();
  for (size_t i = 0; i < s.size(); ++i)
    if (!(std::isdigit(static_cast<unsigned char>(s[i])) || (i == 0 && s[i] == '-'))) digitsOnly = false;
  // "108000" is 1.25 days, that is 1899-12-31 06:00. Zero gives the base date itself, not null as
  // in a change batch. A lone minus sign also comes this way and is refused by parseInteger.
  if (digitsOnly) {
    const int64_t seconds = parseInteger(p, s, -86400LL * 700000, 86400LL * 3000000);
    return db::DateTime::fromDays(static_cast<double>(seconds) / 86400.0);
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char tail = 0;
  const std::string text(s);
  // The count tells the forms apart: 3 for a date alone, 5 with hours and minutes, 6 with seconds.
  // The last %c catches text after the seconds, so "2024-05-01T10:20:30.5" counts 7 and is
  // refused. A date alone must also be exactly 10 characters long, which rules out "2024-5-1".
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%*[ T]%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail);
  const bool ok = (n == 3 && text.size() == 10) || n == 5 || n == 6;
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) notConverted(p, "date and time");
  db::DateTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = sec;
  return t;
}

}  // namespace

std::vector<Param> readParamList(std::string_view text) {
  std::vector<Param> out;
  if (trimmed(text).find_first_not_of("\r\n") == std::string_view::npos) return out;
  json::Value doc;
  try {
    doc = json::parse("[" + std::string(text) + "]");
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Invalid parameter list: ") + e.what());
  }
  // The first member is not read, and members after the fifth are ignored. A fifth member "ID":"7"
  // gives a parameter named id with the value 7.
  for (const auto& e : doc.elements) {
    if (e.kind != json::Kind::Object || e.members.size() < 5)
      throw std::runtime_error("Invalid parameter list: each entry must be a parameter object of five members");
    const auto& m = e.members;
    Param p;
    const std::string& dir = m[1].value.text;
    // A direction other than these two names, even an empty one, counts as odOUT.
    p.direction = equalsNoCase(dir, "odINOUT") ? Direction::odINOUT
                  : equalsNoCase(dir, "odIN")  ? Direction::odIN
                                               : Direction::odOUT;
    p.encoded = equalsNoCase(m[2].value.text, "true");
    p.valueType = parseValueTypeName(m[3].value.text).value_or(DataType::Unknown);
    p.name = toLower(m[4].name);
    const json::Value& v = m[4].value;
    if (v.kind == json::Kind::Object || v.kind == json::Kind::Array)
      throw std::runtime_error("Invalid parameter list: the value of " + p.name + " is not a single value");
    p.isNull = v.kind == json::Kind::Null;
    p.value = p.isNull ? std::string() : v.text;
    out.push_back(std::move(p));
  }
  return out;
}

std::string statementParamName(const Param& p) {
  std::string name = p.name;
  // "a,b,c" becomes "ab,c": the text around the first comma is joined and later commas stay.
  const auto comma = name.find(',');
  if (comma != std::string::npos) name.erase(comma, 1);
  return name;
}

// The encoded flag matters for texts alone; bytes are decoded from Base64 whatever it says. The
// direction is not looked at.
db::Value paramValue(const Param& p) {
  if (p.isNull) return {};
  const DataType t = p.valueType;
  if (isTextType(t)) {
    std::string text = p.value;
    if (p.encoded) {
      try {
        text = base64Decode(text);
      } catch (const std::invalid_argument&) {
        throw std::runtime_error("Parameter " + p.name + " is marked encoded but is not valid Base64 text");
      }
    }
    if (text.empty()) return {};
    return db::Value(std::move(text));
  }
  if (isBytesType(t)) {
    std::string bytes;
    try {
      bytes = base64Decode(p.value);
    } catch (const std::invalid_argument&) {
      throw std::runtime_error("Parameter " + p.name + " is not valid Base64 data");
    }
    if (bytes.empty()) return {};
    return db::Value(db::Bytes{std::move(bytes)});
  }
  if (isIntegerType(t)) {
    if (trimmed(p.value).empty()) return {};
    if (t == DataType::Largeint) return db::Value(parseInteger(p, p.value, INT64_MIN, INT64_MAX));
    // An unsigned 32-bit value can exceed int32_t, so it is bound as a 64-bit integer after a
    // check against 0 to 4294967295. The remaining integer types share the signed 32-bit range
    // below.
    if (t == DataType::LongWord) return db::Value(parseInteger(p, p.value, 0, UINT32_MAX));
    return db::Value(static_cast<int32_t>(parseInteger(p, p.value, INT32_MIN, INT32_MAX)));
  }
  if (isFloatType(t)) {
    if (trimmed(p.value).empty()) return {};
    return db::Value(parseFloat(p, p.value));
  }
  if (isDateType(t)) {
    if (trimmed(p.value).empty()) return {};
    return db::Value(parseDate(p, p.value));
  }
  if (t == DataType::Boolean) {
    const std::string_view s = trimmed(p.value);
    if (s.empty()) return {};
    if (s == "1" || equalsNoCase(s, "true")) return db::Value(true);
    if (s == "0" || equalsNoCase(s, "false")) return db::Value(false);
    // Unlike a change batch, which binds false for such a text, a parameter refuses it.
    notConverted(p, "boolean");
  }
  // Any other value type: the value as it came.
  return db::Value(p.value);
}

void bindParams(db::Query& query, const std::vector<Param>& params) {
  std::vector<std::string> bound;  // the first entry of a name wins
  for (const auto& p : params) {
    const std::string name = db::upperAscii(statementParamName(p));
    // Skipped before conversion, so an unused entry with a bad value does no harm. Names are
    // compared in upper case without their first comma: entries "a,b" and "ab" both become AB, and
    // the second is ignored. A parameter the statement uses but the list lacks is left as it was.
    if (!query.hasParam(name) || std::find(bound.begin(), bound.end(), name) != bound.end()) continue;
    query.setParam(name, paramValue(p));
    bound.push_back(name);
  }
}

}  // namespace duna::pooler
