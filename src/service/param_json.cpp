/*
 * Writes one parameter as a five-member JSON object and reads such an object back. The writing
 * functions share appendHead and enclosing, so the head and tail from paramJsonAround match what
 * appendParamJson would put around the same value. Reading takes the first four members by
 * position from the parsed document, but cuts the value itself out of the text, so that JSON
 * nested in a value keeps its written form.
 */
#include "service/param_json.h"

#include "dataset/lenient_json.h"

namespace duna {
namespace {

bool valueIsQuoted(DataType t) {
  switch (t) {
    case DataType::String: case DataType::Memo: case DataType::FmtMemo: case DataType::FixedChar:
    case DataType::WideString: case DataType::WideMemo:
    case DataType::Date: case DataType::Time: case DataType::DateTime: case DataType::TimeStamp:
    case DataType::Float: case DataType::Currency: case DataType::BCD: case DataType::FMTBcd: case DataType::Extended:
    case DataType::Blob: case DataType::Graphic: case DataType::OraBlob: case DataType::OraClob: case DataType::Stream:
      return true;
    default:
      return false;
  }
}

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only the pair CR LF is dropped, and a lone CR or LF stays: "a\r\nb" becomes "ab".
std::string withoutCrLf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

bool looksLikeJson(std::string_view s) {
  return (s.find('{') != s.npos && s.find('}') != s.npos) || (s.find('[') != s.npos && s.find(']') != s.npos);
}

namespace {

void appendHead(std::string& out, const Param& p) {
  out += "{\"ObjectType\":\"";
  out += objectTypeName(p.objectType);
  out += "\", \"Direction\":\"";
  out += directionName(p.direction);
  out += "\", \"Encoded\":\"";
  out += p.encoded ? "true" : "false";
  out += "\", \"ValueType\":\"";
  out += valueTypeName(p.valueType);
  out += "\", \"";
  out += p.name;
  out += "\":";
}

// What encloses a value: brackets for a dataset, quotes for the quoted types.
std::pair<std::string_view, std::string_view> enclosing(const Param& p) {
  if (p.objectType == ObjectType::toDataset) return {"[", "]"};
  if (valueIsQuoted(p.valueType)) return {"\"", "\""};
  return {"", ""};
}

// Decides whether a value skips escapeJsonText. paramJsonAround needs the same test, because only
// a value that goes out unchanged can have its reply built around it.
bool writtenAsHeld(const Param& p) { return p.encoded || looksLikeJson(p.value); }

}  // namespace

void appendParamJson(std::string& out, const Param& p) {
  appendHead(out, p);
  if (p.isNull) {
    out += "null";
  } else {
    // v is a view of either p.value or this string, so the string has to live until v has been
    // appended.
    const std::string escaped = writtenAsHeld(p) ? std::string() : escapeJsonText(p.value);
    const std::string_view v = writtenAsHeld(p) ? std::string_view(p.value) : std::string_view(escaped);
    const auto [open, close] = enclosing(p);
    // A type without quotes or brackets would leave nothing after the colon when its text is
    // empty, which is not JSON. Quoted types write "" and datasets write [] instead.
    if (open.empty() && v.empty()) {
      out += "null";
    } else {
      out += open;
      out += v;
      out += close;
    }
  }
  out += "}";
}

std::string writeParamJson(const Param& p) {
  std::string out;
  out.reserve(96 + p.name.size() + p.value.size());
  appendParamJson(out, p);
  return out;
}

bool paramJsonAround(const Param& p, std::string& head, std::string& tail) {
  // An empty value is refused because appendParamJson may write null for it, which head + value +
  // tail could not give. On false, head and tail are left as they were.
  if (p.isNull || p.value.empty() || !writtenAsHeld(p)) return false;
  head.clear();
  appendHead(head, p);
  const auto [open, close] = enclosing(p);
  head += open;
  tail = std::string(close) + "}";
  return true;
}

bool readParamJson(std::string_view raw, Param& p) {
  std::string text = withoutCrLf(trimmed(raw));
  if (text.empty() || (text.front() != '{' && text.front() != '[')) {
    p.isNull = true;
    p.value.clear();
    // Just isNull and value have changed here: the name and direction set by the caller stay.
    return false;
  }
  const json::Value doc = json::parse(text);
  const auto& m = doc.members;
  // A missing member reads as empty text, so a short object falls to the defaults below: toObject,
  // odOUT, not encoded, Single.
  auto memberText = [&](size_t i) -> std::string { return i < m.size() ? m[i].value.text : std::string(); };

  // The index is cast to ObjectType, so this order must match the enumerators.
  static constexpr std::string_view objectTypes[] = {"toDataset", "toParam", "toMassive", "toVariable", "toObject"};
  p.objectType = ObjectType::toObject;
  for (size_t i = 0; i < std::size(objectTypes); ++i)
    if (equalsNoCase(memberText(0), objectTypes[i])) p.objectType = static_cast<ObjectType>(i);

  auto dir = memberText(1);
  p.direction = equalsNoCase(dir, "odINOUT") ? Direction::odINOUT
                : equalsNoCase(dir, "odIN")  ? Direction::odIN
                                             : Direction::odOUT;
  p.encoded = equalsNoCase(memberText(2), "true");
  p.valueType = parseValueTypeName(memberText(3)).value_or(DataType::Single);
  if (m.size() < 5) {
    p.isNull = true;
    p.value.clear();
    return true;
  }
  p.name = toLower(m[4].name);

  // The value is the text after the fifth member's colon, up to the closing brace:
  // found from the "ValueType" member, as readers of this form always have.
  std::string_view valueText;
  static constexpr std::string_view key = "\"ValueType\":\"";
  auto k = text.find(key);
  auto close = text.rfind('}');
  // The search starts inside the type's name, past the key's own colon. In "ValueType":"X",
  // "id":"7"} it therefore stops at the colon after "id", and the text up to the last brace is "7"
  // with its quotes.
  size_t colon = k == std::string::npos ? std::string::npos : text.find(':', k + key.size());
  if (colon != std::string::npos && close != std::string::npos && close > colon) {
    valueText = trimmed(std::string_view(text).substr(colon + 1, close - colon - 1));
  }
  if (valueText.empty() || (m[4].value.kind == json::Kind::Null && equalsNoCase(valueText, "null"))) {
    p.isNull = true;
    p.value.clear();
    return true;
  }
  // A value written as "" is not caught by the test for an empty text above: it loses its quotes
  // here and becomes an empty value that is not null.
  if (valueText.size() >= 2 && valueText.front() == '"' && valueText.back() == '"')
    valueText = valueText.substr(1, valueText.size() - 2);
  p.value = std::string(valueText);
  p.isNull = false;
  return true;
}

}  // namespace duna
