#pragma once
#include <string>
#include <string_view>

namespace duna {

// Decodes %XX escapes (UTF-8 bytes). With plusAsBlank, "+" becomes a blank first.
// An escape that is not two hexadecimal digits is kept as it stands.
std::string percentDecode(std::string_view text, bool plusAsBlank);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as a %XX
// escape: a name (UTF-8) made safe for one segment of a URI's path.
std::string percentEncode(std::string_view text);

}  // namespace duna
