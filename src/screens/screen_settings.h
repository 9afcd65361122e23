#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"

namespace duna::screens {

// One kitchen screen of [TELAS]: "<Nome>=" (the screen alone), "<Nome>=<fila>" (the
// screen and a printed ticket on the CUPS queue <fila> too) or "<Nome>=*" (the expo:
// every open card of every screen, each item with its station).
struct Screen {
  std::string name;   // as the key is written in the file
  std::string queue;  // empty: no ticket; never set on the expo
  bool expo = false;
};

inline constexpr std::string_view kSection = "TELAS";
inline constexpr std::string_view kWarnKey = "AvisoMinutos";
inline constexpr std::string_view kAlertKey = "AlertaMinutos";
inline constexpr std::string_view kHistoryKey = "DiasHistorico";
inline constexpr std::string_view kExpoValue = "*";
inline constexpr int32_t kDefaultWarnMinutes = 5;
inline constexpr int32_t kDefaultAlertMinutes = 10;
inline constexpr int32_t kDefaultHistoryDays = 30;

// Two names the same by the rule of printer names (upper-cased with Unicode rules,
// untrimmed): the kitchen's own comparison, handed in by the program.
using SameName = std::function<bool(std::string_view, std::string_view)>;

// How one screen's cards are drawn: its colour thresholds, and whether it is the expo.
struct ScreenView {
  bool expo = false;
  int32_t warnMinutes = kDefaultWarnMinutes;
  int32_t alertMinutes = kDefaultAlertMinutes;
};

// [TELAS] of the configuration file, read afresh for every use.
struct ScreenSettings {
  std::vector<Screen> screens;
  int32_t warnMinutes = kDefaultWarnMinutes;    // AvisoMinutos: a card older than this is drawn yellow
  int32_t alertMinutes = kDefaultAlertMinutes;  // AlertaMinutos: a card older than this is late (red)
  int32_t historyDays = kDefaultHistoryDays;    // DiasHistorico: cards cleared longer ago go; 0 keeps all
  // A value that does not read as its setting asks, in words, with the default used.
  std::vector<std::string> problems;

  // The screen of that name; nullopt when there is none.
  std::optional<Screen> find(std::string_view name, const SameName& same) const;
  // Whether one of the screens is the expo.
  bool hasExpo() const;
  // How that screen is drawn; nullopt when there is none of that name.
  std::optional<ScreenView> view(std::string_view name, const SameName& same) const;
};
ScreenSettings readScreenSettings(const IniFile& ini);

// Whether a key of [TELAS] is one of its settings rather than a screen's name.
bool isSettingKey(std::string_view key);

}  // namespace duna::screens
