#pragma once
#include <string>
#include <string_view>

namespace duna {

// Escapes backslash, double quote, slash, backspace, tab, line feed, form feed and
// carriage return, in that order: the escapes of every unencoded JSON text we write.
std::string escapeJsonText(std::string_view text);

}  // namespace duna
