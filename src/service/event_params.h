#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_codec.h"
#include "dataset/type_names.h"

namespace duna {

enum class ObjectType { toDataset, toParam, toMassive, toVariable, toObject };
enum class Direction { odIN, odOUT, odINOUT };
enum class ReplyMode { jmDataware, jmPureJSON, jmUndefined };

std::string_view objectTypeName(ObjectType t);
std::string_view directionName(Direction d);
std::string_view replyModeName(ReplyMode m);

// One entry of a request's parameter list. The value is held as received: the Base64
// of its UTF-8 text when `encoded`, the text itself otherwise.
struct Param {
  std::string name;
  ObjectType objectType = ObjectType::toParam;
  Direction direction = Direction::odINOUT;
  DataType valueType = DataType::String;
  bool encoded = true;
  bool isNull = true;
  std::string value;
  ReplyMode mode = ReplyMode::jmDataware;
  std::string fileName, contentType;  // file parts of a multipart body only

  // Typed reads. asString: outer quotes and blanks dropped, Base64-decoded when encoded;
  // null reads as "". asInteger: "" and "null" give 0, otherwise the whole text must be
  // a decimal integer, else throws "'<text>' is not a valid integer value".
  std::string asString() const;
  int32_t asInteger() const;
  bool asBoolean() const;
  // Stores the Base64 of the text when encoded, the text itself otherwise.
  void setAsString(std::string_view text);
};

// The ordered parameter list of one request; names compare without regard to case
// and the first entry of a name wins.
class ParamList {
 public:
  Param* find(std::string_view name);
  const Param* find(std::string_view name) const;
  Param& add(Param p);
  std::vector<Param>& items() { return items_; }
  const std::vector<Param>& items() const { return items_; }
  void clear() { items_.clear(); }

 private:
  std::vector<Param> items_;
};

// The parameter of that name, appended (odINOUT, null) when the list has none.
Param& ensureParam(ParamList& list, std::string_view name, DataType type, bool encoded);
// Stores "true" or "false" (their Base64 when the parameter is encoded).
void setParamBoolean(Param& p, bool value);

// Strict decimal integer conversion with the conversion message of the platform.
int32_t strToInt(std::string_view text);

}  // namespace duna
