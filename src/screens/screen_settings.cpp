#include "screens/screen_settings.h"

#include <strings.h>

namespace duna::screens {

ScreenSettings readScreenSettings(const IniFile& ini) {
  ScreenSettings s;
  const int32_t alert = ini.readInteger(kSection, kAlertKey, kDefaultAlertMinutes);
  s.alertMinutes = alert > 0 ? alert : kDefaultAlertMinutes;
  for (const std::string& key : ini.keys(kSection)) {
    if (key.empty() || strcasecmp(key.c_str(), std::string(kAlertKey).c_str()) == 0) continue;
    s.screens.push_back({key, ini.readString(kSection, key, "")});
  }
  return s;
}

std::optional<Screen> ScreenSettings::find(std::string_view name, const SameName& same) const {
  for (const Screen& screen : screens)
    if (same(screen.name, name)) return screen;
  return std::nullopt;
}

}  // namespace duna::screens
