#pragma once
#include <string>
#include <vector>

#include "service/http_message.h"

namespace duna {

// Where a browser's request comes from, against the server. Browsers send Origin with
// every request that could change something; native apps (the handhelds) send none.
enum class OriginStanding {
  None,     // no Origin: a native client
  Listed,   // one that [SERVER] Origens lists ("*" lists every one)
  Own,      // not listed, but the scheme, host and port the request was addressed to
  Foreign,  // any other, "null" too
};

// `listed` holds origins as scheme://host[:port] in lower case, or "*". Scheme and host
// are compared without regard to case, and a default port (80 for http, 443 for https)
// counts as absent; the request's own scheme is the connection's (HttpRequest::scheme).
OriginStanding originStanding(const HttpRequest& req, const std::vector<std::string>& listed);

// The origin text as compared: lower case, without a trailing "/" or a default port.
std::string normalOrigin(std::string_view origin);

}  // namespace duna
