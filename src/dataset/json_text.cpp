/*
 * Escapes text byte by byte for the inside of a JSON string; the caller adds the surrounding
 * quotes.
 */
#include "dataset/json_text.h"

namespace duna {

std::string escapeJsonText(std::string_view s) {
  std::string out;
  // Each escape adds one byte, so up to eight fit within the reserved room.
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      // Bytes of multi-byte UTF-8 characters match no case above, so such characters stay whole.
      default: out += c;
    }
  }
  return out;
}

}  // namespace duna
