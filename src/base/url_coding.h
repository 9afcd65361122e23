#pragma once
#include <string>
#include <string_view>

namespace duna {

// Decodes %XX escapes (UTF-8 bytes). With plusAsBlank, "+" becomes a blank first.
// An escape that is not two hexadecimal digits is kept as it stands.
std::string percentDecode(std::string_view text, bool plusAsBlank);
// Encodes every byte but the unreserved ones (letters, digits, "-", "_", ".", "~") as
// %XX: a name as one segment of a path.
std::string percentEncode(std::string_view text);

}  // namespace duna
