#pragma once
#include <string>
#include <string_view>

#include "service/http_message.h"

namespace duna {

// Counts a reply by its status and, for a failure (400 and above), writes one line to
// stderr: status, method and path (no query string, no header), client, the reply's
// first words. `request` is null for replies sent before a request was whole.
void reportReply(int status, const HttpRequest* request, const std::string& client, std::string_view body);

}  // namespace duna
