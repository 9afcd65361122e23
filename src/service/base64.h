#pragma once
#include <string>
#include <string_view>

namespace duna {

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Appends the Base64 of `bytes` to `out`.
void base64Append(std::string& out, std::string_view bytes);

// Decodes standard Base64; blanks and line breaks are skipped, missing padding is
// accepted. Throws std::invalid_argument on any other character.
std::string base64Decode(std::string_view text);

}  // namespace duna
