#include "screens/live_feed.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/json_writer.h"
#include "screens/screen_changes.h"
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
  std::map<std::string, size_t> byClient;  // of those, per client address
  size_t maxStreams = kMaxStreams;
  uint64_t nextId = 0;
  bool poked = false;
  bool stopping = false;
};

namespace {

class Stream : public ReplyStream {
 public:
  Stream(std::shared_ptr<LiveFeed::State> state, std::string screen, std::string client, uint64_t id)
      : state_(std::move(state)), screen_(std::move(screen)), client_(std::move(client)), id_(id) {}
  ~Stream() override {
    std::lock_guard lock(state_->m);
    forget();
    --state_->streams;
    auto it = state_->byClient.find(client_);
    if (it != state_->byClient.end() && --it->second == 0) state_->byClient.erase(it);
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
  std::string client_;
  uint64_t id_;
};

// What the poller keeps on its connection between rounds.
struct Reader {
  bool open = false;           // the read-only transaction
  Clock::time_point since{};   // when it started
  int64_t after = 0;           // changes are counted above this one
  ChangeCounts counts;         // as last read
  unsigned renewals = 0;
};

// How one round went for one screen: its cards, or its failure.
struct Outcome {
  std::string screen;
  std::optional<boost::json::object> cards;
  std::string failure;
};

}  // namespace

LiveFeed::LiveFeed(Settings settings, Configured configured, SameName sameName, size_t maxStreams)
    : state_(std::make_shared<State>()) {
  state_->maxStreams = maxStreams;
  poller_ = std::thread([this, settings = std::move(settings), configured = std::move(configured),
                         same = std::move(sameName)] {
    pthread_setname_np(pthread_self(), "duna-screens");
    db::Connection conn([&settings](db::ConnectionSettings& s) {
      settings(s);
      // Bounded, so that the end of the program never waits long for this thread.
      if (s.connectTimeoutSeconds <= 0 || s.connectTimeoutSeconds > kDatabaseLimit) s.connectTimeoutSeconds = kDatabaseLimit;
      if (s.statementTimeoutSeconds <= 0 || s.statementTimeoutSeconds > kDatabaseLimit)
        s.statementTimeoutSeconds = kDatabaseLimit;
    });
    db::Query countsQuery(conn, kChangeCountsSql);
    Reader reader;
    auto closeAll = [&] {
      reader.open = false;
      try {
        conn.close();  // the read-only transaction ends with it
      } catch (...) {
      }
    };
    State& st = *state_;
    auto nextBeat = Clock::now() + kHeartbeat;
    auto nextConfigured = Clock::now();
    std::optional<ScreenSettings> screens;
    std::set<std::string> missingBefore;  // watched screens not configured at the last look
    const SameName sameOrEqual = same ? same : SameName([](std::string_view a, std::string_view b) { return a == b; });
    std::unique_lock lock(st.m);
    while (!st.stopping) {
      if (st.watched.empty()) {
        lock.unlock();
        closeAll();  // no page open: the attachment goes back
        lock.lock();
        st.cv.wait(lock, [&] { return st.stopping || !st.watched.empty(); });
        continue;
      }
      std::vector<std::string> watched;
      std::set<std::string> needed;  // a page that has had nothing yet, or a failure to clear
      for (const auto& [name, w] : st.watched) {
        watched.push_back(name);
        if (!w.fresh.empty() || w.failing) needed.insert(name);
      }
      st.poked = false;
      lock.unlock();
      const auto now = Clock::now();

      // Screens taken out of [TELAS]: their pages are told, and their streams end.
      if (configured && now >= nextConfigured) {
        nextConfigured = now + kConfiguredEvery;
        try {
          screens = configured();
        } catch (...) {
          screens.reset();
        }
        if (screens) {
          std::vector<std::pair<std::string, SinkPtr>> gone;
          {
            std::lock_guard guard(st.m);
            std::set<std::string> missing;
            for (auto it = st.watched.begin(); it != st.watched.end();) {
              // Gone at two looks in a row: a file being written over is not an edit.
              const bool configuredNow = screens->find(it->first, sameOrEqual).has_value();
              if (!configuredNow) missing.insert(it->first);
              if (configuredNow || !missingBefore.count(it->first)) {
                ++it;
                continue;
              }
              for (auto& [id, sink] : it->second.sinks) gone.emplace_back(it->first, sink);
              it = st.watched.erase(it);
            }
            missingBefore = std::move(missing);
          }
          for (const auto& [name, sink] : gone) {
            sink->send(event("removida", jsonText(boost::json::object{{"tela", name}})));
            sink->end();
          }
          std::erase_if(watched, [&](const std::string& n) {
            return std::any_of(gone.begin(), gone.end(), [&](const auto& g) { return g.first == n; });
          });
        }
      }

      // The changes since the last round, in the kept transaction (renewed now and then,
      // which also reads every screen once more).
      bool failed = false;
      std::string failure;
      std::set<std::string> toRead = needed;
      try {
        const bool renew = !reader.open || now - reader.since >= kRenewEvery;
        if (renew) {
          if (reader.open) conn.commit();
          reader.open = false;
          ensureTables(conn);
          if (reader.renewals++ % 10 == 1) try {
              dropOldChanges(conn);
            } catch (const std::exception&) {
              // another process is doing it
            }
          conn.startReadOnlyTransaction();
          reader.open = true;
          reader.since = now;
          reader.after = settledChange(conn);
          reader.counts = changeCounts(countsQuery, reader.after);
          toRead.insert(watched.begin(), watched.end());
        } else {
          ChangeCounts counts = changeCounts(countsQuery, reader.after);
          std::vector<std::string> moved;
          for (const auto& [name, n] : counts) {
            auto it = reader.counts.find(name);
            if (it == reader.counts.end() || it->second != n) moved.push_back(name);
          }
          for (const auto& [name, n] : reader.counts)
            if (!counts.count(name)) moved.push_back(name);
          reader.counts = std::move(counts);
          for (const std::string& screen : watched)
            for (const std::string& m : moved)
              if (changeConcerns(screens ? *screens : ScreenSettings{}, screen, m)) toRead.insert(screen);
        }
      } catch (const std::exception& e) {
        failure = e.what();
        failed = true;
        closeAll();
      }

      // The cards of the screens that need them, each on its own: one screen's failure
      // is that screen's.
      std::vector<Outcome> outcomes;
      int64_t databaseMillis = 0;
      if (failed) {
        for (const std::string& screen : watched) outcomes.push_back({screen, std::nullopt, failure});
      } else if (!toRead.empty()) {
        for (const std::string& screen : toRead) {
          Outcome o{screen, std::nullopt, {}};
          try {
            o.cards = cardsValue(screen, openCardItems(conn, screen));
          } catch (const std::exception& e) {
            o.failure = e.what();
          }
          outcomes.push_back(std::move(o));
        }
        try {
          databaseMillis = epochMillis(databaseNow(conn));
        } catch (const std::exception& e) {
          failed = true;
          for (auto& o : outcomes) {
            o.cards.reset();
            o.failure = e.what();
          }
          closeAll();
        }
      }

      for (const Outcome& o : outcomes) {
        const std::string cardsText = o.cards ? jsonText(*o.cards) : std::string();
        std::vector<SinkPtr> targets;
        std::string message;
        {
          std::lock_guard guard(st.m);
          auto it = st.watched.find(o.screen);
          if (it == st.watched.end()) continue;
          auto& w = it->second;
          const bool all = o.cards ? (cardsText != w.last || w.failing) : !w.failing;
          if (o.cards) {
            message = event("estado", jsonText(withNow(*o.cards, databaseMillis)));
            w.last = cardsText;
            w.failing = false;
          } else {
            message = failureEvent(o.failure);
            w.failing = true;
            w.last.clear();
          }
          for (const auto& [id, sink] : w.sinks)
            if (all || w.fresh.count(id)) targets.push_back(sink);
          w.fresh.clear();
        }
        for (const auto& sink : targets) sink->send(message);
      }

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
    closeAll();
  });
}

LiveFeed::~LiveFeed() { stop(); }

std::shared_ptr<ReplyStream> LiveFeed::open(const std::string& screen, const std::string& client) {
  std::lock_guard lock(state_->m);
  if (state_->stopping || state_->streams >= state_->maxStreams) return nullptr;
  size_t& mine = state_->byClient[client];
  if (mine >= std::max<size_t>(1, state_->maxStreams / 2)) {
    if (mine == 0) state_->byClient.erase(client);
    return nullptr;
  }
  ++mine;
  ++state_->streams;
  return std::make_shared<Stream>(state_, screen, client, state_->nextId++);
}

void LiveFeed::changed(std::string_view) {
  std::lock_guard lock(state_->m);
  state_->poked = true;
  state_->cv.notify_all();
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
