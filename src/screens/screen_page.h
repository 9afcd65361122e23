#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "screens/screen_settings.h"

namespace duna::screens {

// The page of one screen: HTML with its style and script inside, nothing loaded from
// elsewhere (a kitchen has no internet). It follows the screen through its live feed
// (eventos/) and changes items and cards through the screen's own paths.
std::string screenPage(std::string_view screen, int32_t alertMinutes);
// The list of the configured screens, each a link to its page.
std::string screenIndexPage(const std::vector<Screen>& screens);
// The path of a screen's page: "/telas/" + the name percent-encoded + "/".
std::string screenPagePath(std::string_view screen);
// A short page for a screen that is not configured.
std::string unknownScreenPage(std::string_view name);

}  // namespace duna::screens
