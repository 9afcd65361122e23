#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"

namespace duna::screens {

// One kitchen screen of [TELAS]: "<Nome>=" (the screen alone) or "<Nome>=<fila>" (the
// screen and a printed ticket on the CUPS queue <fila> too).
struct Screen {
  std::string name;   // as the key is written in the file
  std::string queue;  // empty: no ticket
};

inline constexpr std::string_view kSection = "TELAS";
inline constexpr std::string_view kAlertKey = "AlertaMinutos";
inline constexpr int32_t kDefaultAlertMinutes = 10;

// Two names the same by the rule of printer names (upper-cased with Unicode rules,
// untrimmed): the kitchen's own comparison, handed in by the program.
using SameName = std::function<bool(std::string_view, std::string_view)>;

// [TELAS] of the configuration file, read afresh for every use.
struct ScreenSettings {
  std::vector<Screen> screens;
  int32_t alertMinutes = kDefaultAlertMinutes;  // AlertaMinutos: a card older than this is late

  // The screen of that name; nullopt when there is none.
  std::optional<Screen> find(std::string_view name, const SameName& same) const;
};
ScreenSettings readScreenSettings(const IniFile& ini);

}  // namespace duna::screens
