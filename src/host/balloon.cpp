/*
 * Passes short notifications to a registered callback or, when none is set, to stderr. Title and
 * text are cut before the lock is taken; one mutex then covers both the sink's call and its
 * replacement, so the two never overlap. The mutex is not recursive, so a sink must not call
 * showBalloon or setBalloonSink from within its own call.
 */
#include "host/balloon.h"

#include <cstdio>
#include <mutex>

namespace duna {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

BalloonSink& currentSink() {
  static BalloonSink sink;
  return sink;
}

const char* iconName(BalloonIcon icon) {
  switch (icon) {
    case BalloonIcon::Info: return "info";
    case BalloonIcon::Warning: return "warning";
    case BalloonIcon::Error: return "error";
    case BalloonIcon::None: break;
  }
  return "none";
}

}  // namespace

std::string cutUtf8(std::string_view text, size_t max) {
  size_t chars = 0, i = 0;
  while (i < text.size()) {
    // Tested only while bytes remain, so text of exactly max characters comes back whole. With max
    // 2, "aéb" is cut at byte 3.
    if (chars == max) return std::string(text.substr(0, i));
    ++i;  // a lead byte, then its continuation bytes
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text);
}

void setBalloonSink(BalloonSink sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

void showBalloon(std::string_view title, std::string_view text, BalloonIcon icon, int timeoutMs) {
  const std::string t = cutUtf8(title, kBalloonTitleMax);
  const std::string m = cutUtf8(text, kBalloonTextMax);
  // Held during the call so the sink's owner cannot unregister and vanish mid-call.
  std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(t, m, icon, timeoutMs);
    return;
  }
  const std::string line = "[balloon " + std::string(iconName(icon)) + "] " + t + ": " + m + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace duna
