#pragma once
#include <string>
#include <string_view>

namespace duna {

// Text files of the server are UTF-8 (the code page of this platform) unless they
// start with a byte-order mark. These helpers read and write such files.
enum class TextEncoding { Ansi, Utf8Bom, Utf16LE, Utf16BE };

struct DecodedText {
  TextEncoding encoding = TextEncoding::Ansi;
  std::string text;  // UTF-8, without the byte-order mark
};

DecodedText decodeText(std::string_view bytes);
std::string encodeText(std::string_view utf8, TextEncoding encoding);  // with the mark where the encoding has one

// Appends one code point as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);

// ASCII letter case only: names on the wire and in configuration files are ASCII.
bool equalsNoCase(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);

// Rewrites CR, LF and CR LF line breaks as CR LF.
std::string normalizeLineBreaks(std::string_view text);

}  // namespace duna
