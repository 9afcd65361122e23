#pragma once
#include <string>
#include <string_view>

#include "service/event_params.h"

namespace duna {

// The result text that stands in for an empty one (two blanks after the first comma).
inline constexpr std::string_view kResultOK = "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}";
inline constexpr std::string_view kResultNOK = "{\"MESSAGE\":\"NOK\", \"RESULT\":\"NOK\"}";
inline constexpr std::string_view kAsyncAck = "{\"status\":\"OK\", \"assyncmsg\":\"AssyncCommand Executed\"}";

// The dataware reply: {"PARAMS":[<out and in-out parameters>], "RESULT":[<result>]}.
// The result is wrapped in double quotes unless it already looks like JSON or is quoted.
std::string datawareEnvelope(const ParamList& params, std::string_view result);

// The body of a routed reply in the given mode, including the binaryRequest variant.
std::string replyBody(ReplyMode mode, const ParamList& params, std::string_view result);
// The same, built around the largest parameter value instead of copying it (the
// parameter is left null): for a list that is not needed afterwards.
std::string takeDatawareEnvelope(ParamList& params, std::string_view result);
std::string takeReplyBody(ReplyMode mode, ParamList& params, std::string_view result);

// zlib stream of a 4-byte little-endian length followed by the body.
std::string compressBody(std::string_view body);
std::string decompressBody(std::string_view compressed);

}  // namespace duna
