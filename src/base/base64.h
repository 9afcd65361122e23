#pragma once
#include <string>
#include <string_view>

namespace duna {

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Writes the Base64 of `bytes` at `out`, which has room for base64Size(bytes.size())
// characters; returns the end of what it wrote.
inline constexpr size_t base64Size(size_t bytes) { return (bytes + 2) / 3 * 4; }
char* base64EncodeTo(char* out, std::string_view bytes);

// Decodes standard Base64; blanks and line breaks are skipped, missing padding is
// accepted. Throws std::invalid_argument on any other character.
std::string base64Decode(std::string_view text);

}  // namespace duna
