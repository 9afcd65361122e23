#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "service/http_message.h"

namespace duna {

// Counts a reply by its status and, for a failure (400 and above), writes one line to
// stderr: status, method and path (no query string, no header), client, the reply's
// first words. `request` is null for replies sent before a request was whole. `quiet`:
// counted only.
void reportReply(int status, const HttpRequest* request, const std::string& client, std::string_view body,
                 bool quiet = false);

// Counts a refusal by credentials (401) and writes a stderr line for it, at most one a
// minute per client address (a password guesser is seen, without flooding the journal);
// the line says how many were refused meanwhile without a line.
void reportCredentialsRefused(int status, std::string_view method, std::string_view target, const std::string& client);
// The same at a given moment.
void reportCredentialsRefused(int status, std::string_view method, std::string_view target, const std::string& client,
                              std::chrono::steady_clock::time_point now);

}  // namespace duna
