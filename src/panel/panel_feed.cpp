/*
 * Sends server-sent events to every open page from one background thread. open() hands out a
 * Stream, whose start() registers a sink in the shared State; that wakes the thread, which polls
 * while a sink is registered and sleeps on the condition variable otherwise. State is held by
 * shared_ptr because a Stream can outlive the PanelFeed, and its mutex guards the sinks, the
 * counts and the stopping flag.
 */
#include "panel/panel_feed.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/activity.h"
#include "db/ini_settings.h"
#include "screens/screen_store.h"

namespace duna::panel {

namespace {

using Clock = std::chrono::steady_clock;
using SinkPtr = std::shared_ptr<ReplyStream::Sink>;

constexpr std::string_view kRetry = "retry: 1000\n\n";
constexpr std::string_view kPing = ": ping\n\n";

std::string changedEvent(std::string_view why) {
  return "event: mudou\ndata: {\"motivo\":\"" + std::string(why) + "\"}\n\n";
}

}  // namespace

// `streams` counts what open() has handed out until it is destroyed, started or not, while `sinks`
// holds those started and not yet stopped. The page limit is checked against `streams`.
struct PanelFeed::State {
  std::mutex m;
  std::condition_variable cv;
  std::map<uint64_t, SinkPtr> sinks;
  size_t streams = 0;
  size_t maxStreams = kMaxStreams;
  uint64_t nextId = 0;
  bool stopping = false;
};

namespace {

class Stream : public ReplyStream {
 public:
  Stream(std::shared_ptr<PanelFeed::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  ~Stream() override {
    std::lock_guard lock(state_->m);
    state_->sinks.erase(id_);
    --state_->streams;
  }
  // The greeting goes out before the sink is registered, so no message of the poller can precede
  // it. Once the feed is stopping, the sink is ended here instead, as no thread would serve it.
  void start(std::shared_ptr<Sink> sink) override {
    sink->send(std::string(kRetry) + changedEvent("inicio"));
    std::lock_guard lock(state_->m);
    if (state_->stopping) {
      sink->end();
      return;
    }
    state_->sinks.emplace(id_, std::move(sink));
    state_->cv.notify_all();
  }
  void stop() override {
    std::lock_guard lock(state_->m);
    state_->sinks.erase(id_);
  }

 private:
  std::shared_ptr<PanelFeed::State> state_;
  uint64_t id_;
};

}  // namespace

PanelFeed::PanelFeed(Settings settings, size_t maxStreams) : state_(std::make_shared<State>()) {
  state_->maxStreams = maxStreams;
  poller_ = std::thread([this, settings = std::move(settings)] {
    pthread_setname_np(pthread_self(), "duna-panel");
    db::Connection conn([&settings](db::ConnectionSettings& s) {
      settings(s);
      db::boundWaits(s, kDatabaseLimit);
    });
    State& st = *state_;
    std::string lastSeen;
    uint64_t lastChanges = Activity::instance().changes();
    auto nextRefresh = Clock::now() + kRefreshEvery;
    auto nextBeat = Clock::now() + kHeartbeat;
    std::unique_lock lock(st.m);
    while (!st.stopping) {
      if (st.sinks.empty()) {
        lock.unlock();
        try {
          conn.close();
        } catch (...) {
        }
        // An empty lastSeen means there is no reading to compare with, so the first poll after the
        // wait cannot announce "banco".
        lastSeen.clear();
        lock.lock();
        st.cv.wait(lock, [&] { return st.stopping || !st.sinks.empty(); });
        continue;
      }
      lock.unlock();
      // The order counter and the screens' change sequence: they move with every batch
      // stored and every item put on a screen or made ready, whichever server did it.
      // One round trip.
      std::string seen;
      try {
        screens::ensureTables(conn);
        const auto r = conn.query(
            "SELECT (SELECT MST_PROX FROM ACADMEST WHERE MST_CADS = 'POS'), GEN_ID(DUNA_TELA_MUDANCA_ID, 0) FROM RDB$DATABASE");
        // Values 12 and 3 give "12;3;", which the separator keeps apart from 1 and 23. A missing
        // row makes at() throw and counts as a failure.
        for (const auto& v : r.rows.at(0)) seen += (v.isNull() ? std::string("-") : v.asString()) + ";";
      } catch (const std::exception&) {
        // A failed poll is a reading of its own: losing the database after a good reading
        // announces "banco" once, getting it back announces it again, and the failures in between
        // do not.
        seen = "falha";
        try {
          conn.close();
        } catch (...) {
        }
      }
      const uint64_t changes = Activity::instance().changes();
      const auto now = Clock::now();
      std::string message;
      if (!lastSeen.empty() && seen != lastSeen)
        message = changedEvent("banco");
      else if (changes != lastChanges)
        message = changedEvent("processo");
      else if (now >= nextRefresh)
        message = changedEvent("relogio");
      else if (now >= nextBeat)
        message = std::string(kPing);
      lastSeen = seen;
      lastChanges = changes;
      if (!message.empty()) {
        nextBeat = now + kHeartbeat;
        if (message != kPing) nextRefresh = now + kRefreshEvery;
        // The sinks are copied so that send() runs without the mutex; the shared_ptr keeps a sink
        // alive if its stream stops meanwhile.
        std::vector<SinkPtr> targets;
        {
          std::lock_guard guard(st.m);
          for (const auto& [id, sink] : st.sinks) targets.push_back(sink);
        }
        for (const auto& sink : targets) sink->send(message);
      }
      lock.lock();
      st.cv.wait_until(lock, now + kPollEvery, [&] { return st.stopping; });
    }
    lock.unlock();
    try {
      conn.close();
    } catch (...) {
    }
  });
}

PanelFeed::~PanelFeed() { stop(); }

std::shared_ptr<ReplyStream> PanelFeed::open() {
  std::lock_guard lock(state_->m);
  if (state_->stopping || state_->streams >= state_->maxStreams) return nullptr;
  ++state_->streams;
  return std::make_shared<Stream>(state_, state_->nextId++);
}

// May be called again, as the destructor does: by then the sinks are gone and the thread is
// joined.
void PanelFeed::stop() {
  std::vector<SinkPtr> sinks;
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    for (auto& [id, sink] : state_->sinks) sinks.push_back(sink);
    state_->sinks.clear();
  }
  state_->cv.notify_all();
  for (auto& sink : sinks) sink->end();
  if (poller_.joinable()) poller_.join();
}

}  // namespace duna::panel
