#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "db/connection.h"
#include "service/reply_stream.h"

namespace duna::panel {

// The manager's pages' live feed (server-sent events, written by the HTTP layer's
// streams on its I/O threads, no worker held). While a page is open, one thread looks
// every kPollEvery at what tells of new work: the order counter and the screens'
// change sequence in the database (so what another server did counts too) and this
// process's own figures (tickets, replies); when one moved, every page gets "mudou" and
// fetches the figures again. Every kRefreshEvery they get "mudou" anyway (items left to
// print, the server's figures), and a comment every kHeartbeat so that a client that
// went away is noticed. At most maxStreams pages at once; stop() ends them and joins.
class PanelFeed {
 public:
  using Settings = std::function<void(db::ConnectionSettings&)>;
  static constexpr size_t kMaxStreams = 32;
  static constexpr std::chrono::milliseconds kPollEvery{1000};
  static constexpr std::chrono::seconds kRefreshEvery{15};
  static constexpr std::chrono::seconds kHeartbeat{15};
  static constexpr int kDatabaseLimit = 5;  // seconds: attach and each statement

  explicit PanelFeed(Settings settings, size_t maxStreams = kMaxStreams);
  ~PanelFeed();
  PanelFeed(const PanelFeed&) = delete;
  PanelFeed& operator=(const PanelFeed&) = delete;

  // A stream for one reply; nullptr when maxStreams are open or the feed has stopped.
  std::shared_ptr<ReplyStream> open();
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread poller_;
};

}  // namespace duna::panel
