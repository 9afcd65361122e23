#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace duna::screens {

// Per screen and process, for /metrics/: items put on the screen, and items made ready.
void countShown(std::string_view screen, uint64_t n = 1);
void countReady(std::string_view screen, uint64_t n);
// Registers the two counter families with the program's metrics (once is enough).
void registerScreenMetrics();

}  // namespace duna::screens
