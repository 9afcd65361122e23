/*
 * Turns the [TELAS] section into a list of screens and a few numeric settings, and looks screens
 * up in the result. One table drives both the reading of the numbers and the test that tells a
 * setting's key from a screen's name. A bad number does not stop the reading: its default stays
 * and a sentence goes to `problems`.
 */
#include "screens/screen_settings.h"

#include <strings.h>

namespace duna::screens {

namespace {

// The pointer to member lets one loop fill the different fields, so a further number needs its row
// in the table but no code of its own in the loop.
struct MinutesKey {
  std::string_view key;
  int32_t def;
  int32_t min;  // the least value that makes sense
  int32_t ScreenSettings::*field;
  const char* what;
};
constexpr MinutesKey kNumbers[] = {
    {kWarnKey, kDefaultWarnMinutes, 1, &ScreenSettings::warnMinutes, "minutes"},
    {kAlertKey, kDefaultAlertMinutes, 1, &ScreenSettings::alertMinutes, "minutes"},
    {kHistoryKey, kDefaultHistoryDays, 0, &ScreenSettings::historyDays, "days; 0 keeps all"},
};

// Ignores ASCII case, so "avisominutos" is not taken for a screen. Comparing sizes first keeps
// strncasecmp inside both views, which need not end in a null.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool isSettingKey(std::string_view key) {
  for (const auto& k : kNumbers)
    if (sameKey(key, k.key)) return true;
  return false;
}

ScreenSettings readScreenSettings(const IniFile& ini) {
  const IniSnapshot file = ini.snapshot();
  ScreenSettings s;
  for (const auto& k : kNumbers) {
    const auto raw = file.rawValue(kSection, k.key);
    if (!raw) continue;
    const auto value = parseIniInteger(*raw);
    // The least value differs by row: 0 is kept for DiasHistorico, but for AvisoMinutos it is
    // reported and the default of 5 stays.
    if (value && *value >= k.min) {
      s.*k.field = *value;
    } else {
      s.problems.push_back("[" + std::string(kSection) + "] " + std::string(k.key) + " = \"" + *raw + "\" " +
                           (value ? "is out of range (" + std::to_string(k.min) + " or more, " + k.what + ")"
                                  : std::string("is not a whole number")) +
                           "; " + std::to_string(k.def) + " is used");
    }
  }
  for (const std::string& key : file.keys(kSection)) {
    if (key.empty() || isSettingKey(key)) continue;
    const std::string value = file.readString(kSection, key, "");
    if (value == kExpoValue)
      s.screens.push_back({key, {}, true});
    else
      s.screens.push_back({key, value, false});
  }
  return s;
}

// The first match in the list's order wins, and the caller gets a copy that does not depend on
// these settings staying alive.
std::optional<Screen> ScreenSettings::find(std::string_view name, const SameName& same) const {
  for (const Screen& screen : screens)
    if (same(screen.name, name)) return screen;
  return std::nullopt;
}

bool ScreenSettings::hasExpo() const {
  for (const Screen& screen : screens)
    if (screen.expo) return true;
  return false;
}

std::optional<ScreenView> ScreenSettings::view(std::string_view name, const SameName& same) const {
  const auto screen = find(name, same);
  if (!screen) return std::nullopt;
  return ScreenView{screen->expo, warnMinutes, alertMinutes};
}

}  // namespace duna::screens
