#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/web_files.h"
#include "screens/screen_settings.h"

namespace duna::screens {

// The screens' pages are files of their own (src/screens/web/: HTML, style, script),
// built into the program; nothing is loaded from elsewhere (a kitchen has no internet).
// A page's own values (the screen's name, its thresholds) travel in its data block
// (withPageData), the rest through the screen's JSON and live feed.

// The page of one screen. It follows the screen through its live feed (eventos/) and
// changes items and cards through the screen's own paths.
std::string screenPage(std::string_view screen, const ScreenView& view);
// The list of the configured screens, each a link to its page.
std::string screenIndexPage(const std::vector<Screen>& screens);
// The path of a screen's page: "/telas/" + the name percent-encoded + "/".
std::string screenPagePath(std::string_view screen);
// The page for a screen that is not configured ("Tela não encontrada").
std::string unknownScreenPage(std::string_view name);
// A file the pages load (style, script), at "/telas/<path>"; nullptr when there is none.
const WebFile* screenPageFile(std::string_view path);

}  // namespace duna::screens
