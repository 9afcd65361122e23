#pragma once
#include <optional>
#include <string>

#include "service/http_message.h"
#include "service/http_service.h"

namespace duna {

// The reply that refuses a request by its Authorization header (nullptr: none sent),
// or nothing when the request may go on. A scheme other than Basic is refused always;
// with a user name or a password set, Basic credentials must match the password and the
// user name, when one is set (compared in constant time). The credentials themselves appear in no reply and no log.
std::optional<HttpResponse> refuseAuthorization(const std::string* authorization, const HttpServiceSettings& settings);

}  // namespace duna
