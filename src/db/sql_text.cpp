/*
 * Scans SQL text once from left to right and rewrites named parameters to positional markers,
 * copying the rest byte for byte. Each turn of the loop handles one construct at the current
 * position: literals, quoted identifiers and comments are copied whole, so colons inside them are
 * never examined, and a parameter yields one marker. Names are upper-cased before they are stored,
 * so two spellings of one name compare equal.
 */
#include "db/sql_text.h"

#include <algorithm>

namespace duna::db {

namespace {

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The closing character of a Q'x...x' literal's opening delimiter.
char closingDelimiter(char open) {
  switch (open) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    default: return open;
  }
}

}  // namespace

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

ParsedSql parseNamedParams(std::string_view sql) {
  ParsedSql out;
  out.text.reserve(sql.size());
  const size_t n = sql.size();
  size_t i = 0;
  auto copyUntil = [&](size_t end) {
    out.text.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    const char c = sql[i];
    // A q that ends a longer name, as in FAQ'x', opens no Q literal; its quote is then handled as
    // an ordinary one.
    const bool prevIsName = i > 0 && isNameChar(sql[i - 1]);
    if ((c == 'q' || c == 'Q') && !prevIsName && i + 2 < n && sql[i + 1] == '\'') {
      // Q'<delim>...<closing delim>'
      const char close = closingDelimiter(sql[i + 2]);
      size_t j = i + 3;
      while (j + 1 < n && !(sql[j] == close && sql[j + 1] == '\'')) ++j;
      // An unclosed literal leaves j at n - 1 or n, so j + 2 would pass the end; the rest of the
      // text is copied instead.
      copyUntil(std::min(n, j + 2));
    } else if (c == '\'' || c == '"') {
      // Literal or quoted identifier; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copyUntil(std::min(n, j));
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const size_t eol = sql.find('\n', i);
      copyUntil(eol == std::string_view::npos ? n : eol);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      copyUntil(end == std::string_view::npos ? n : end + 2);
    } else if (c == ':' && i + 1 < n && isNameChar(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && isNameChar(sql[j])) ++j;
      std::string name = upperAscii(sql.substr(i + 1, j - i - 1));
      // ":a + :B + :A" gives the markers A, B, A but the names A, B.
      if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) out.names.push_back(name);
      out.markers.push_back(std::move(name));
      out.text += '?';
      i = j;
    } else {
      out.text += c;
      ++i;
    }
  }
  return out;
}

bool isPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

}  // namespace duna::db
