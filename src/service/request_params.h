#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "service/event_params.h"
#include "service/http_message.h"

namespace duna {

// Request values that steer the service rather than the handler.
struct RequestControls {
  bool dataCompression = false;
  bool encodeStrings = false;
  bool useCript = false;
  bool asyncExec = false;
  std::string welcomeMessage;
  std::string accessTag;
  std::optional<std::string> serverEventName;  // the container named by the client
  std::string connectionDefs;
};

struct GatheredRequest {
  ParamList params;
  RequestControls controls;
  std::string path;     // percent-decoded, without the query string
  std::string query;    // raw, after the first "?"
  bool hasQuery = false;
  std::string context;  // the path's last-but-one segment, or the control's container
  std::string event;    // the path's last segment
  uint64_t maxReplyBytes = 0;  // the service's limit on a pooler result (0: none)
};

// Builds the parameter list and the controls from the query string, the headers and
// the body. Throws on a parameter JSON object that is not valid JSON and on requests
// this server declines (enciphered values, binary bodies).
GatheredRequest gatherRequest(const HttpRequest& request);
// The same into g: on a failure, g keeps the controls read before it (the reply to
// the failure still honours them).
void gatherRequest(const HttpRequest& request, GatheredRequest& g);

// Parameters and controls are looked up again in the finished list by these names.
bool listFlag(const ParamList& params, std::string_view name);

}  // namespace duna
