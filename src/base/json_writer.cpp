/*
 * Turns a JSON value into text by walking it recursively and appending each piece to one string.
 * Strings and keys go through the library's serializer, numbers through the standard library's
 * conversions, and the script form is made by a second pass over the finished text.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

namespace duna {

namespace {

void write(const boost::json::value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      char buf[64];
      // to_chars writes inf or nan as words, which JSON lacks, so the test below discards the
      // buffer for them. A whole double loses its point: 2.0 comes out as 2.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      if (!std::isfinite(d) || ec != std::errc()) out += "null";
      else out.append(buf, end);
      break;
    }
    case boost::json::kind::string: out += boost::json::serialize(v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(e, out);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        out += boost::json::serialize(m.key());
        out += ':';
        write(m.value(), out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string jsonText(const boost::json::value& v) {
  std::string out;
  write(v, out);
  return out;
}

std::string jsonScriptText(const boost::json::value& v) {
  const std::string text = jsonText(v);
  std::string out;
  out.reserve(text.size());
  // Outside strings the text holds none of these, so each one stands in a string.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; the step of two skips the rest of
      // the three bytes.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

boost::json::value jsonNumber(const std::optional<double>& v) {
  if (!v) return nullptr;
  // NaN or infinity stays a double here and turns into null only in write.
  return *v;
}

}  // namespace duna
