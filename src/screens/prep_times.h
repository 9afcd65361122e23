#pragma once
#include <string_view>

namespace duna::screens {

// Seconds from sent to ready of the items this process made ready, per screen, as the
// histogram srvdunapedido_screen_prep_seconds{tela}.
void observePrepTime(std::string_view screen, double seconds);
// Registers the histogram with the program's metrics (once is enough).
void registerPrepTimeMetrics();

}  // namespace duna::screens
