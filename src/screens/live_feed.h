#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "db/connection.h"
#include "screens/screen_settings.h"
#include "service/reply_stream.h"

namespace duna::screens {

// The screens' live feed: server-sent events to every open page. One thread per process
// looks at the cards of each screen that has a page open, every kPollEvery, in one
// short read-only transaction on a connection of its own, and at once when this
// process changed a screen (changed()); so the items another process put on the
// database reach the page too. A page gets the whole state of its screen when it
// connects and each time it changed ("estado"), "falha" while the database cannot be
// read, and a comment every kHeartbeat so that a client that went away is noticed.
// A screen taken out of [TELAS] gets "removida" ({"tela":...,"mensagem":"Tela não
// encontrada"}) once, and "estado" again if it comes back. Before each look, the open
// items of the watched screens whose MESA_ITEM row went are marked cancelled.
//
// Streams hold no worker: the HTTP layer writes them on its I/O threads. At most
// maxStreams are open at once (open() refuses more); stop() ends them all and joins
// the thread, whose database calls are bounded (kDatabaseLimit).
class LiveFeed {
 public:
  using Settings = std::function<void(db::ConnectionSettings&)>;
  // How a screen is drawn as [TELAS] now says; nullopt when it is no longer there.
  using Views = std::function<std::optional<ScreenView>(const std::string& screen)>;
  static constexpr size_t kMaxStreams = 64;
  static constexpr std::chrono::milliseconds kPollEvery{250};
  static constexpr std::chrono::milliseconds kRetryAfterFailure{1000};
  static constexpr std::chrono::seconds kHeartbeat{15};
  static constexpr int kDatabaseLimit = 5;  // seconds: attach and each statement

  explicit LiveFeed(Settings settings, size_t maxStreams = kMaxStreams);
  ~LiveFeed();
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // A stream of the screen (its name as configured) for one reply; nullptr when
  // maxStreams are open or the feed has stopped.
  std::shared_ptr<ReplyStream> open(const std::string& screen);
  // This process changed the screen's items: it is looked at now.
  void changed(std::string_view screen);
  // Where the feed learns how each screen is drawn (none: every screen is a station
  // with the default thresholds).
  void setViews(Views views);
  // Ends every stream and joins the thread; nothing opens afterwards.
  void stop();

  struct State;

 private:
  void run();
  std::shared_ptr<State> state_;
  std::thread poller_;
};

}  // namespace duna::screens
