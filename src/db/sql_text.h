#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace duna::db {

// A statement text with its named parameters (":NAME") replaced by the positional
// markers ("?") that the database takes.
struct ParsedSql {
  std::string text;                  // with "?" in place of each :NAME
  std::vector<std::string> markers;  // the name of each marker in order, upper case
  std::vector<std::string> names;    // distinct names in order of first use, upper case
};

// A name is letters, digits, "_" and "$" after a colon, and is matched without regard
// to case. Colons inside string literals ('...', Q'{...}'), quoted identifiers and
// comments are left alone, and so is a colon not followed by a name character.
ParsedSql parseNamedParams(std::string_view sql);

// A name that may go into a statement text unquoted: letters, digits, "_" and "$".
bool isPlainIdentifier(std::string_view name);

// ASCII upper case, as names are compared.
std::string upperAscii(std::string_view s);

}  // namespace duna::db
