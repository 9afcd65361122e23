#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace duna {

// The icon kind of a tray balloon.
enum class BalloonIcon { None, Info, Warning, Error };

// Longest title and text a balloon shows, in characters; longer ones are cut.
inline constexpr size_t kBalloonTitleMax = 63;
inline constexpr size_t kBalloonTextMax = 255;

// Where balloons go: the window registers one that hands them to its tray icon on
// the main thread. Called with the title and text already cut.
using BalloonSink =
    std::function<void(const std::string& title, const std::string& text, BalloonIcon icon, int timeoutMs)>;

// Replaces the sink; an empty one sends balloons to stderr again. Returns only when
// no call of the previous sink is still running, so its owner may go away after it.
void setBalloonSink(BalloonSink sink);

// Shows a balloon on the tray icon (replacing one that is showing), or writes it to
// stderr when there is no tray. Callable from any thread.
void showBalloon(std::string_view title, std::string_view text, BalloonIcon icon, int timeoutMs);

// The first `max` characters of UTF-8 text (a character is never split).
std::string cutUtf8(std::string_view text, size_t max);

}  // namespace duna
