#include "screens/live_feed.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/json_writer.h"
#include "db/ini_settings.h"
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
    bool changedHere = false;  // this process changed it since the last look
  };
  mutable std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Watched, std::less<>> watched;  // screens with a stream started
  size_t streams = 0;                                   // opened and not yet gone
  std::map<std::string, size_t> byClient;               // of those, per client address
  size_t maxStreams = kMaxStreams;
  uint64_t nextId = 0;
  bool poked = false;
  bool stopping = false;
  Views views;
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

// What the poller keeps between rounds, beside its connection's read-only transaction.
struct Reader {
  bool open = false;          // the transaction
  Clock::time_point since{};  // when it started
  int64_t after = 0;          // changes are counted above this one
  ChangeCounts counts;        // as last read
  unsigned renewals = 0;
};

// How one screen is drawn, as last looked at; `missing` counts the looks in a row that
// did not find it configured.
struct Looked {
  ScreenView view;
  int missing = 0;
};

// One round's result for one screen: its cards, its failure, or its removal.
struct Outcome {
  std::string screen;
  std::optional<boost::json::object> cards;
  std::string failure;
  bool removed = false;
};

}  // namespace

LiveFeed::LiveFeed(Settings settings, size_t maxStreams) : state_(std::make_shared<State>()) {
  state_->maxStreams = maxStreams;
  poller_ = std::thread([this, settings = std::move(settings)] {
    pthread_setname_np(pthread_self(), "duna-screens");
    auto bounded = [&settings](db::ConnectionSettings& s) {
      settings(s);
      db::boundWaits(s, kDatabaseLimit);  // the end of the program never waits long for this thread
    };
    db::Connection conn(bounded);
    db::Connection marks(bounded);  // cancelled items are marked here, outside the kept transaction
    db::Query countsQuery(conn, kChangeCountsSql);
    Reader reader;
    std::map<std::string, Looked, std::less<>> looked;
    auto closeAll = [&] {
      reader.open = false;
      for (db::Connection* c : {&conn, &marks}) try {
          c->close();  // the read-only transaction ends with it
        } catch (...) {
        }
    };
    State& st = *state_;
    auto nextBeat = Clock::now() + kHeartbeat;
    auto nextViews = Clock::now();
    auto nextCancelled = Clock::now();
    std::unique_lock lock(st.m);
    while (!st.stopping) {
      if (st.watched.empty()) {
        lock.unlock();
        closeAll();  // no page open: the attachments go back
        looked.clear();
        lock.lock();
        st.cv.wait(lock, [&] { return st.stopping || !st.watched.empty(); });
        continue;
      }
      std::vector<std::string> watched;
      std::set<std::string> toRead;  // a page that has had nothing yet, a failure to clear, a change here
      for (auto& [name, w] : st.watched) {
        watched.push_back(name);
        if (!w.fresh.empty() || w.failing || w.changedHere || !looked.count(name)) toRead.insert(name);
        w.changedHere = false;
      }
      st.poked = false;
      const Views views = st.views;
      lock.unlock();
      const auto now = Clock::now();

      // How each screen is drawn, and whether it is still configured.
      std::erase_if(looked, [&](const auto& l) { return !std::binary_search(watched.begin(), watched.end(), l.first); });
      if (now >= nextViews || std::any_of(watched.begin(), watched.end(), [&](const std::string& s) { return !looked.count(s); })) {
        nextViews = now + kViewsEvery;
        for (const std::string& screen : watched) {
          std::optional<ScreenView> view;
          try {
            view = views ? views(screen) : std::optional(ScreenView{});
          } catch (...) {
            view = looked.count(screen) ? std::optional(looked[screen].view) : std::optional(ScreenView{});
          }
          Looked& l = looked[screen];
          if (view) {
            if (l.missing > 1 || view->expo != l.view.expo) toRead.insert(screen);  // back, or drawn otherwise
            l.view = *view;
            l.missing = 0;
          } else if (++l.missing == 2) {
            toRead.insert(screen);  // a file being written over is not an edit: gone at two looks in a row
          }
        }
      }

      // The changes since the last round, in the kept transaction (renewed now and then,
      // which also reads every screen once more).
      bool failed = false;
      std::string failure;
      std::vector<CancelledItem> cancelled;
      std::map<std::string, std::string> screenFailures;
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
          for (const std::string& screen : watched) {
            const ScreenView& view = looked[screen].view;
            for (const std::string& m : moved)
              if (changeConcerns(view, screen, m)) toRead.insert(screen);
          }
        }
        if (now >= nextCancelled) {
          nextCancelled = now + kCancelledEvery;
          const bool everyStation = std::any_of(looked.begin(), looked.end(), [](const auto& l) {
            return l.second.missing < 2 && l.second.view.expo;
          });
          if (everyStation) {
            cancelled = cancelledItems(conn, kEveryStation);
          } else {
            for (const std::string& screen : watched) {
              if (looked[screen].missing >= 2) continue;
              try {
                for (auto& c : cancelledItems(conn, Station(screen))) cancelled.push_back(std::move(c));
              } catch (const db::DbError& e) {
                screenFailures[screen] = e.what();  // that screen's own (its name, say), not the database's
                toRead.insert(screen);
              }
            }
          }
        }
      } catch (const std::exception& e) {
        failure = e.what();
        failed = true;
        closeAll();
      }
      if (!cancelled.empty()) try {
          // Noted as changes: this round's counts or the next one's show the stations.
          markCancelled(marks, cancelled);
          marks.close();
        } catch (const std::exception&) {
          // another process's feed marks them, or the next look tries again
        }

      // The cards of the screens that need them, each on its own: one screen's failure
      // is that screen's.
      std::vector<Outcome> outcomes;
      int64_t databaseMillis = 0;
      if (failed) {
        for (const std::string& screen : watched) outcomes.push_back({screen, std::nullopt, failure, false});
      } else if (!toRead.empty()) {
        for (const std::string& screen : toRead) {
          Outcome o{screen, std::nullopt, {}, false};
          const Looked& l = looked[screen];
          if (l.missing >= 2) {
            o.removed = true;
          } else if (auto f = screenFailures.find(screen); f != screenFailures.end()) {
            o.failure = f->second;
          } else {
            try {
              o.cards = openCardsValue(conn, screen, l.view);
            } catch (const std::exception& e) {
              o.failure = e.what();
            }
          }
          outcomes.push_back(std::move(o));
        }
        try {
          databaseMillis = epochMillis(databaseNow(conn));
        } catch (const std::exception& e) {
          failed = true;
          for (auto& o : outcomes) {
            o.cards.reset();
            o.removed = false;
            o.failure = e.what();
          }
          closeAll();
        }
      }

      for (const Outcome& o : outcomes) {
        const std::string cardsText = o.removed ? std::string(kRemovedMark) : o.cards ? jsonText(*o.cards) : std::string();
        std::vector<SinkPtr> targets;
        std::string message;
        {
          std::lock_guard guard(st.m);
          auto it = st.watched.find(o.screen);
          if (it == st.watched.end()) continue;
          auto& w = it->second;
          const bool answered = o.removed || o.cards;
          const bool all = answered ? (cardsText != w.last || w.failing) : !w.failing;
          if (o.removed) {
            message = event("removida", jsonText(boost::json::object{{"tela", o.screen}, {"mensagem", kNotFound}}));
            w.last = cardsText;
            w.failing = false;
          } else if (o.cards) {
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
  const size_t perClient = std::max<size_t>(1, state_->maxStreams / 2);
  auto it = state_->byClient.find(client);
  if (it != state_->byClient.end() && it->second >= perClient) return nullptr;
  ++state_->byClient[client];
  ++state_->streams;
  return std::make_shared<Stream>(state_, screen, client, state_->nextId++);
}

void LiveFeed::changed(std::string_view screen) {
  std::lock_guard lock(state_->m);
  // Read at the next look whatever the notes say: this process knows it changed.
  auto it = state_->watched.find(screen);
  if (it != state_->watched.end()) it->second.changedHere = true;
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
