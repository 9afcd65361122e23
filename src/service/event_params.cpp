/*
 * Turns request parameters between their stored text and typed values, and keeps the list that
 * holds them. Reads go through asString, which strips and decodes the stored value; asInteger and
 * asBoolean build on its result, and asInteger hands the digits to strToInt. Writes put the value
 * in the form the encoded flag asks for and clear isNull, so the flag must be right before a
 * write.
 */
#include "service/event_params.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "base/base64.h"

namespace duna {
namespace {

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view objectTypeName(ObjectType t) {
  // Indexed by the enumerator's number, so the order must follow the enum in the header.
  static constexpr std::string_view names[] = {"toDataset", "toParam", "toMassive", "toVariable", "toObject"};
  return names[static_cast<int>(t)];
}

std::string_view directionName(Direction d) {
  static constexpr std::string_view names[] = {"odIN", "odOUT", "odINOUT"};
  return names[static_cast<int>(d)];
}

std::string_view replyModeName(ReplyMode m) {
  static constexpr std::string_view names[] = {"jmDataware", "jmPureJSON", "jmUndefined"};
  return names[static_cast<int>(m)];
}

int32_t strToInt(std::string_view text) {
  auto fail = [&]() -> int32_t { throw std::runtime_error("'" + std::string(text) + "' is not a valid integer value"); };
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty()) return fail();
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail();
  int64_t v = 0;
  // The check after each digit keeps v far from int64 overflow, yet lets 2147483648 through,
  // because -2147483648 is valid; the same digits without a minus fail at the range check below.
  for (char c : s) {
    if (c < '0' || c > '9') return fail();
    v = v * 10 + (c - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return fail();
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return fail();
  return static_cast<int32_t>(v);
}

std::string Param::asString() const {
  if (isNull) return {};
  std::string_view v = trimBlanks(value);
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  v = trimBlanks(v);
  if (!encoded) return std::string(v);
  std::string decoded;
  try {
    decoded = base64Decode(v);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("Parameter \"" + name + "\" is not valid Base64 text");
  }
  // Text may have been quoted before it was encoded: IkFiIg== decodes to "Ab" with its quotes and
  // is returned as Ab. Other types keep theirs.
  if (valueType == DataType::String && !decoded.empty() && decoded.front() == '"') {
    decoded.erase(0, 1);
    if (!decoded.empty() && decoded.back() == '"') decoded.pop_back();
  }
  return decoded;
}

int32_t Param::asInteger() const {
  std::string s(trimBlanks(asString()));
  if (s.empty() || s == "null") return 0;
  return strToInt(s);
}

bool Param::asBoolean() const {
  auto s = asString();
  return s == "1" || equalsNoCase(s, "true");
}

void Param::setAsString(std::string_view text) {
  value = encoded ? base64Encode(text) : std::string(text);
  isNull = false;
}

// An entry already present is returned as it is; type and encoded apply just to a new one.
Param& ensureParam(ParamList& list, std::string_view name, DataType type, bool encoded) {
  if (Param* p = list.find(name)) return *p;
  Param p;
  p.name = std::string(name);
  p.valueType = type;
  p.encoded = encoded;
  return list.add(std::move(p));
}

void setParamBoolean(Param& p, bool value) {
  p.value = value ? "true" : "false";
  if (p.encoded) p.value = base64Encode(p.value);
  p.isNull = false;
}

Param* ParamList::find(std::string_view name) {
  for (auto& p : items_)
    if (equalsNoCase(p.name, name)) return &p;
  return nullptr;
}

const Param* ParamList::find(std::string_view name) const {
  for (auto& p : items_)
    if (equalsNoCase(p.name, name)) return &p;
  return nullptr;
}

// The reference points into the vector, so a later add may leave it dangling.
Param& ParamList::add(Param p) {
  items_.push_back(std::move(p));
  return items_.back();
}

}  // namespace duna
