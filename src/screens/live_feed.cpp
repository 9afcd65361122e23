#include "screens/live_feed.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/json_writer.h"
#include "db/ini_settings.h"
#include "screens/screen_json.h"
#include "screens/screen_store.h"

namespace duna::screens {

namespace {

using Clock = std::chrono::steady_clock;
using SinkPtr = std::shared_ptr<ReplyStream::Sink>;

constexpr std::string_view kRetry = "retry: 1000\n\n";  // the browser's wait before it reconnects
constexpr std::string_view kPing = ": ping\n\n";

std::string event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

constexpr std::string_view kRemovedMark = "\x01removida";  // what `last` holds once "removida" went out
constexpr std::string_view kNotFound = "Tela não encontrada";

// An event's data is one line: the JSON writer escapes every line break.
std::string failureEvent(std::string_view message) {
  boost::json::object o;
  o["mensagem"] = message;
  return event("falha", jsonText(o));
}

}  // namespace

struct LiveFeed::State {
  struct Watched {
    std::map<uint64_t, SinkPtr> sinks;
    std::set<uint64_t> fresh;  // not sent anything yet
    std::string last;          // the cards last sent
    bool failing = false;
  };
  mutable std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Watched> watched;  // screens with a stream started
  size_t streams = 0;                      // opened and not yet gone
  size_t maxStreams = kMaxStreams;
  uint64_t nextId = 0;
  bool poked = false;
  bool stopping = false;
  Views views;
};

namespace {

class Stream : public ReplyStream {
 public:
  Stream(std::shared_ptr<LiveFeed::State> state, std::string screen, uint64_t id)
      : state_(std::move(state)), screen_(std::move(screen)), id_(id) {}
  ~Stream() override {
    std::lock_guard lock(state_->m);
    forget();
    --state_->streams;
  }
  void start(std::shared_ptr<Sink> sink) override {
    sink->send(std::string(kRetry));
    std::lock_guard lock(state_->m);
    if (state_->stopping) {
      sink->end();
      return;
    }
    auto& w = state_->watched[screen_];
    w.sinks.emplace(id_, std::move(sink));
    w.fresh.insert(id_);
    state_->poked = true;
    state_->cv.notify_all();
  }
  void stop() override {
    std::lock_guard lock(state_->m);
    forget();
  }

 private:
  void forget() {  // under the lock
    auto it = state_->watched.find(screen_);
    if (it == state_->watched.end()) return;
    it->second.sinks.erase(id_);
    it->second.fresh.erase(id_);
    if (it->second.sinks.empty()) state_->watched.erase(it);
  }
  std::shared_ptr<LiveFeed::State> state_;
  std::string screen_;
  uint64_t id_;
};

}  // namespace

LiveFeed::LiveFeed(Settings settings, size_t maxStreams) : state_(std::make_shared<State>()) {
  state_->maxStreams = maxStreams;
  poller_ = std::thread([this, settings = std::move(settings)] {
    pthread_setname_np(pthread_self(), "duna-screens");
    db::Connection conn([&settings](db::ConnectionSettings& s) {
      settings(s);
      db::boundWaits(s, kDatabaseLimit);  // the end of the program never waits long for this thread
    });
    State& st = *state_;
    auto nextBeat = Clock::now() + kHeartbeat;
    std::unique_lock lock(st.m);
    while (!st.stopping) {
      if (st.watched.empty()) {
        lock.unlock();
        try {
          conn.close();  // no page open: the attachment goes back
        } catch (...) {
        }
        lock.lock();
        st.cv.wait(lock, [&] { return st.stopping || !st.watched.empty(); });
        continue;
      }
      std::vector<std::string> screens;
      for (const auto& [name, w] : st.watched) screens.push_back(name);
      st.poked = false;
      const Views views = st.views;
      lock.unlock();
      std::vector<std::optional<ScreenView>> viewOf;
      for (const std::string& screen : screens) viewOf.push_back(views ? views(screen) : std::optional(ScreenView{}));

      // Every watched screen in one transaction, with one reading of the database's clock.
      bool failed = false;
      std::string failure;
      std::vector<std::optional<boost::json::object>> cardsOf(screens.size());
      int64_t databaseMillis = 0;
      try {
        ensureTables(conn);
        // Items cancelled since the last look are marked first (a write, only when some are).
        bool everyStation = false;
        for (size_t i = 0; i < screens.size(); ++i)
          if (viewOf[i]) everyStation = everyStation || viewOf[i]->expo;
        if (everyStation)
          markCancelled(conn, kEveryStation);
        else
          for (size_t i = 0; i < screens.size(); ++i)
            if (viewOf[i]) markCancelled(conn, screens[i]);
        conn.startTransaction();
        std::vector<boost::json::object> read;
        for (size_t i = 0; i < screens.size(); ++i)
          read.push_back(viewOf[i] ? openCardsValue(conn, screens[i], *viewOf[i]) : boost::json::object());
        databaseMillis = epochMillis(databaseNow(conn));
        conn.commit();
        for (size_t i = 0; i < screens.size(); ++i) cardsOf[i] = std::move(read[i]);
      } catch (const std::exception& e) {
        failure = e.what();
        failed = true;
        try {
          conn.close();
        } catch (...) {
        }
      }
      for (size_t i = 0; i < screens.size(); ++i) {
        const std::string& screen = screens[i];
        const std::optional<boost::json::object>& cards = cardsOf[i];
        const bool removed = cards && !viewOf[i];
        const std::string cardsText = removed ? std::string(kRemovedMark) : cards ? jsonText(*cards) : std::string();
        std::vector<SinkPtr> targets;
        std::string message;
        {
          std::lock_guard guard(st.m);
          auto it = st.watched.find(screen);
          if (it == st.watched.end()) continue;
          auto& w = it->second;
          const bool all = cards ? (cardsText != w.last || w.failing) : !w.failing;
          if (removed) {
            message = event("removida", jsonText(boost::json::object{{"tela", screen}, {"mensagem", kNotFound}}));
            w.last = cardsText;
            w.failing = false;
          } else if (cards) {
            message = event("estado", jsonText(withNow(*cards, databaseMillis)));
            w.last = cardsText;
            w.failing = false;
          } else {
            message = failureEvent(failure);
            w.failing = true;
            w.last.clear();
          }
          for (const auto& [id, sink] : w.sinks)
            if (all || w.fresh.count(id)) targets.push_back(sink);
          w.fresh.clear();
        }
        for (const auto& sink : targets) sink->send(message);
      }

      const auto now = Clock::now();
      if (now >= nextBeat) {
        std::vector<SinkPtr> all;
        {
          std::lock_guard guard(st.m);
          for (const auto& [name, w] : st.watched)
            for (const auto& [id, sink] : w.sinks) all.push_back(sink);
        }
        for (const auto& sink : all) sink->send(std::string(kPing));
        nextBeat = now + kHeartbeat;
      }
      lock.lock();
      st.cv.wait_until(lock, now + (failed ? kRetryAfterFailure : kPollEvery),
                       [&] { return st.stopping || (st.poked && !failed); });
    }
    lock.unlock();
    try {
      conn.close();
    } catch (...) {
    }
  });
}

LiveFeed::~LiveFeed() { stop(); }

std::shared_ptr<ReplyStream> LiveFeed::open(const std::string& screen) {
  std::lock_guard lock(state_->m);
  if (state_->stopping || state_->streams >= state_->maxStreams) return nullptr;
  ++state_->streams;
  return std::make_shared<Stream>(state_, screen, state_->nextId++);
}

void LiveFeed::changed(std::string_view) {
  std::lock_guard lock(state_->m);
  state_->poked = true;
  state_->cv.notify_all();
}

void LiveFeed::setViews(Views views) {
  std::lock_guard lock(state_->m);
  state_->views = std::move(views);
}

void LiveFeed::stop() {
  std::vector<SinkPtr> sinks;
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    for (auto& [name, w] : state_->watched)
      for (auto& [id, sink] : w.sinks) sinks.push_back(sink);
    state_->watched.clear();
  }
  state_->cv.notify_all();
  for (auto& sink : sinks) sink->end();
  if (poller_.joinable()) poller_.join();
}

}  // namespace duna::screens
