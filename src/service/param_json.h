#pragma once
#include <string>
#include <string_view>

#include "dataset/json_text.h"
#include "service/event_params.h"

namespace duna {

// The text that opens every parameter JSON object of type toParam.
inline constexpr std::string_view kParamObjectMarker = "{\"ObjectType\":\"toParam\", \"Direction\":\"";

// True when the text holds both "{" and "}", or both "[" and "]": such text is written
// unchanged.
bool looksLikeJson(std::string_view text);

// The wire form of one parameter: five members, "ObjectType", "Direction", "Encoded",
// "ValueType", then the parameter's name with its value.
std::string writeParamJson(const Param& p);
// The same appended to `out`.
void appendParamJson(std::string& out, const Param& p);
// For a parameter whose value is written as it is held (not null, not empty, encoded
// or JSON-like): the text before and after the value, so that head + p.value + tail
// is its wire form. False for the other parameters.
bool paramJsonAround(const Param& p, std::string& head, std::string& tail);

// Reads a parameter JSON object into p (object type, direction, encoded flag, value
// type, lower-cased name, value). A text that does not begin with "{" or "[" leaves p
// without a value and returns false. A text that begins so but is not valid JSON
// throws json::ParseError with the parser's message.
bool readParamJson(std::string_view text, Param& p);

}  // namespace duna
