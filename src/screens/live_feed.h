#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/connection.h"
#include "screens/screen_settings.h"
#include "service/reply_stream.h"

namespace duna::screens {

// The screens' live feed: server-sent events to every open page. One thread per process
// looks, every kPollEvery, at the changes noted for the screens (screen_changes.h) by
// one short query, in a read-only read-committed transaction kept open on a connection
// of its own (renewed every kRenewEvery and after a failure), and reads the cards of a
// screen only when a change concerns it (changeConcerns: an expo's are every
// station's), when a page of it has just connected, when this process changed it
// (changed(), which also looks at once), or at a renewal. So the items another process
// put on the database reach the page too, and nothing changing costs one query a round.
//
// A page gets the whole state of its screen when it connects and each time it changed
// ("estado"); "falha" while its screen cannot be read (every screen's when the database
// cannot be reached; only that screen's when its own statement fails, e.g. for a name
// the database cannot hold); and a comment every kHeartbeat so that a client that went
// away is noticed. A screen taken out of [TELAS] (at two looks at the settings in a row,
// kViewsEvery apart) gets "removida" ({"tela":...,"mensagem":"Tela não encontrada"})
// once, and "estado" again if it comes back. Every kCancelledEvery, the open items of
// the watched screens whose MESA_ITEM row went are marked cancelled (looked for in the
// kept transaction, marked on a second connection only when some are).
//
// Streams hold no worker: the HTTP layer writes them on its I/O threads. At most
// maxStreams are open at once, half of them per client address (open() refuses more);
// stop() ends them all and joins the thread, whose database calls are bounded
// (kDatabaseLimit).
class LiveFeed {
 public:
  using Settings = std::function<void(db::ConnectionSettings&)>;
  // How a screen is drawn as [TELAS] now says; nullopt when it is no longer there.
  using Views = std::function<std::optional<ScreenView>(const std::string& screen)>;
  static constexpr size_t kMaxStreams = 64;
  static constexpr std::chrono::milliseconds kPollEvery{250};
  static constexpr std::chrono::milliseconds kRetryAfterFailure{1000};
  static constexpr std::chrono::milliseconds kViewsEvery{400};
  static constexpr std::chrono::milliseconds kCancelledEvery{1000};
  static constexpr std::chrono::minutes kRenewEvery{3};
  static constexpr std::chrono::seconds kHeartbeat{15};
  static constexpr int kDatabaseLimit = 5;  // seconds: attach and each statement

  explicit LiveFeed(Settings settings, size_t maxStreams = kMaxStreams);
  ~LiveFeed();
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // A stream of the screen (its name as configured) for one reply to `client` (its
  // address); nullptr when maxStreams are open, when that client holds half of them
  // already (one client cannot take every screen's place), or the feed has stopped.
  std::shared_ptr<ReplyStream> open(const std::string& screen, const std::string& client);
  // This process changed the screen's items: it is read now.
  void changed(std::string_view screen);
  // Where the feed learns how each screen is drawn (none: every screen is a station
  // with the default thresholds).
  void setViews(Views views);
  // Ends every stream and joins the thread; nothing opens afterwards.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread poller_;
};

}  // namespace duna::screens
