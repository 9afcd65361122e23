#pragma once
#include <string>
#include <string_view>

namespace duna {

// Decodes %XX escapes (UTF-8 bytes). With plusAsBlank, "+" becomes a blank first.
// An escape that is not two hexadecimal digits is kept as it stands.
std::string percentDecode(std::string_view text, bool plusAsBlank);

}  // namespace duna
