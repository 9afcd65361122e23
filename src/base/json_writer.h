#pragma once
#include <boost/json.hpp>
#include <optional>
#include <string>

namespace duna {

// The one writer of the JSON texts of our own (screens, live feed, probes, health):
// Boost.JSON's escaping (every character below U+0020 as \u00XX or its short escape,
// quotes and backslashes), always valid. Numbers never follow the locale; a double is
// written in its shortest form that reads back the same (2, 1.5, 0.1) and one that is
// not finite as null. The wire's dataset texts have a writer of their own.
std::string jsonText(const boost::json::value& v);

// The same text, also safe to stand inside an HTML script element and to be read by
// a script as source: '<', '>' and '&' never start markup, and U+2028 and U+2029 are
// written as escapes.
std::string jsonScriptText(const boost::json::value& v);

// A number that may be missing: null when it is.
boost::json::value jsonNumber(const std::optional<double>& v);

}  // namespace duna
