/*
 * Maps DataType values to prefixed names and back by position in kTypeNames, which keeps the
 * enumeration's order.
 */
#include "dataset/type_names.h"

#include <string>

#include "base/text_codec.h"

namespace duna {
namespace {
// "ftString" with prefix "ft" leaves "String", found at index 1, which is DataType::String. The
// bare prefix, another prefix or an unlisted name gives nullopt.
std::optional<DataType> parseWithPrefix(std::string_view name, std::string_view prefix) {
  if (name.size() <= 2 || !equalsNoCase(name.substr(0, 2), prefix)) return std::nullopt;
  name.remove_prefix(2);
  for (size_t i = 0; i < kTypeNames.size(); ++i)
    if (equalsNoCase(kTypeNames[i], name)) return static_cast<DataType>(i);
  return std::nullopt;
}
}  // namespace

std::string_view typeBaseName(DataType t) { return kTypeNames[static_cast<size_t>(t)]; }
std::string fieldTypeName(DataType t) { return "ft" + std::string(typeBaseName(t)); }
std::string valueTypeName(DataType t) { return "ov" + std::string(typeBaseName(t)); }
std::optional<DataType> parseFieldTypeName(std::string_view n) { return parseWithPrefix(n, "ft"); }
std::optional<DataType> parseValueTypeName(std::string_view n) { return parseWithPrefix(n, "ov"); }

}  // namespace duna
