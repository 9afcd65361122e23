/*
 * Collects the server's counts and readings, renders them as Prometheus text, and writes failure
 * lines to stderr. Registered gauges, labelled families and histograms sit in four lists behind
 * one mutex, while the fixed counters are atomics in the Metrics object. Rendering copies the
 * lists under that mutex and calls the readers after releasing it, so a slow reader holds up no
 * registration. A histogram has a mutex of its own and is read as a copy.
 */
#include "base/metrics.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace duna {
namespace {

struct Gauge {
  std::string name, help;
  std::function<double()> read;
};

struct LabeledFamily {
  std::string name, help, label;
  std::function<Metrics::LabeledCounts()> read;
};

struct LabeledGauge {
  std::string name, help, label;
  std::function<Metrics::LabeledValues()> read;
};

// Made on first call, so registering during another file's static initialization works. Like the
// three other lists, it is to be touched only with gaugeMutex held.
std::vector<LabeledGauge>& labeledGauges() {
  static std::vector<LabeledGauge> g;
  return g;
}

struct HistogramFamily {
  std::string name, help, label;
  std::shared_ptr<const Metrics::Histogram> h;
};

std::vector<HistogramFamily>& histograms() {
  static std::vector<HistogramFamily> h;
  return h;
}

std::vector<LabeledFamily>& labeledFamilies() {
  static std::vector<LabeledFamily> f;
  return f;
}

// A label value in the text format: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Guards all four lists, not just the plain gauges.
std::mutex& gaugeMutex() {
  static std::mutex m;
  return m;
}

std::vector<Gauge>& gauges() {
  static std::vector<Gauge> g;
  return g;
}

// Opens a metric: both lines come before its samples, once per name. The help text goes in
// unescaped, so it has to be a single line.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, uint64_t v) {
  out.append(name).append(" ").append(std::to_string(v)).append("\n");
}

// Numbers written for a machine: never the locale's decimal comma.
std::string number(double v) {
  char buf[64];
  // A whole value is written without a point (3.0 as 3); a fraction gets 17 significant digits,
  // enough to read back the same double, so 0.1 comes out as 0.10000000000000001.
  if (v == static_cast<double>(static_cast<int64_t>(v)))
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  else
    std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s = buf;
  for (auto& c : s)
    if (c == ',') c = '.';
  return s;
}

}  // namespace

Metrics& Metrics::instance() {
  static Metrics m;
  return m;
}

void Metrics::countReply(int status) {
  // Slot 0 gathers codes outside 100 to 599, which keeps the index inside the array: 999 is shown
  // as status 0.
  if (status < 100 || status > 599) status = 0;
  replies_[status].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::addGauge(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(gaugeMutex());
  // A name registered again swaps only its reader and keeps the first help text. A rendering that
  // copied the old reader may still call it afterwards, so what it captured has to outlive that.
  for (auto& g : gauges())
    if (g.name == name) {
      g.read = std::move(read);
      return;
    }
  gauges().push_back({std::move(name), std::move(help), std::move(read)});
}

void Metrics::addLabeledCounter(std::string name, std::string help, std::string label,
                                std::function<LabeledCounts()> read) {
  std::lock_guard lock(gaugeMutex());
  for (auto& f : labeledFamilies())
    if (f.name == name) {
      f.read = std::move(read);
      return;
    }
  labeledFamilies().push_back({std::move(name), std::move(help), std::move(label), std::move(read)});
}

void Metrics::addLabeledGauge(std::string name, std::string help, std::string label, std::function<LabeledValues()> read) {
  std::lock_guard lock(gaugeMutex());
  for (auto& g : labeledGauges())
    if (g.name == name) {
      g.read = std::move(read);
      return;
    }
  labeledGauges().push_back({std::move(name), std::move(help), std::move(label), std::move(read)});
}

// h must not be null: prometheusText dereferences it.
void Metrics::addHistogram(std::string name, std::string help, std::string label, std::shared_ptr<const Histogram> h) {
  std::lock_guard lock(gaugeMutex());
  for (auto& f : histograms())
    if (f.name == name) {
      f.h = std::move(h);
      return;
    }
  histograms().push_back({std::move(name), std::move(help), std::move(label), std::move(h)});
}

void Metrics::Histogram::observe(std::string_view labelValue, double v) {
  std::lock_guard lock(m_);
  auto it = series_.find(std::string(labelValue));
  if (it == series_.end()) {
    it = series_.emplace(std::string(labelValue), Series{}).first;
    // One zeroed slot per bound plus one for +Inf, made at a label value's first observation.
    // Series are never dropped, so each new label value adds lasting output.
    it->second.cumulative.assign(bounds_.size() + 1, 0);
  }
  Series& s = it->second;
  // Each bucket counts values up to and including its bound. With bounds 1, 5 and 10, a value of 5
  // adds 0, 1, 1 and, in the last slot, 1; a value of 12 raises the last slot alone, which
  // therefore equals count.
  for (size_t i = 0; i < bounds_.size(); ++i)
    if (v <= bounds_[i]) ++s.cumulative[i];
  ++s.cumulative.back();
  s.sum += v;
  ++s.count;
}

std::map<std::string, Metrics::Histogram::Series> Metrics::Histogram::read() const {
  // The copy is taken under the lock, so buckets, sum and count belong to the same observations.
  std::lock_guard lock(m_);
  return series_;
}

std::string Metrics::prometheusText() const {
  std::string out;
  family(out, "srvdunapedido_http_replies_total", "counter", "Replies sent, by HTTP status.");
  // A status never sent has no line.
  for (int s = 0; s < 600; ++s)
    if (auto n = replies_[s].load(std::memory_order_relaxed))
      out.append("srvdunapedido_http_replies_total{status=\"").append(std::to_string(s)).append("\"} ")
          .append(std::to_string(n)).append("\n");
  const struct {
    const char* name;
    const char* help;
    const Counter& c;
  } counters[] = {
      {"srvdunapedido_orders_stored_total", "Orders stored by postpedido.", ordersStored},
      {"srvdunapedido_order_requests_refused_total", "postpedido requests that stored nothing (see SRVERRO).",
       orderRequestsRefused},
      {"srvdunapedido_orders_resent_changed_total",
       "Orders stored under the handheld code and seller of an order stored before, with other values (see SRVERRO).",
       ordersResentChanged},
      {"srvdunapedido_tickets_printed_total", "Kitchen tickets printed.", ticketsPrinted},
      {"srvdunapedido_tickets_failed_total", "Items that could not be printed (see SRVERRO).", ticketsFailed},
      {"srvdunapedido_pooler_failures_total", "Pooler commands answered with Error true.", poolerFailures},
      {"srvdunapedido_tls_handshakes_total", "HTTPS handshakes completed (resumed ones included).", tlsHandshakes},
      {"srvdunapedido_tls_resumed_total", "HTTPS handshakes that resumed an earlier session (a ticket).", tlsResumed},
  };
  for (const auto& c : counters) {
    family(out, c.name, "counter", c.help);
    sample(out, c.name, c.c.value.load(std::memory_order_relaxed));
  }
  family(out, "srvdunapedido_body_bytes_held", "gauge", "Bytes of request bodies held or being read.");
  const int64_t held = bodyBytesHeld.load(std::memory_order_relaxed);
  // A negative balance shows as 0; cast to unsigned, -1 would read as 18446744073709551615.
  sample(out, "srvdunapedido_body_bytes_held", held > 0 ? static_cast<uint64_t>(held) : 0);
  std::vector<Gauge> copy;
  std::vector<LabeledFamily> labeled;
  std::vector<LabeledGauge> labeledGaugesCopy;
  std::vector<HistogramFamily> histogramsCopy;
  {
    std::lock_guard lock(gaugeMutex());
    copy = gauges();
    labeled = labeledFamilies();
    labeledGaugesCopy = labeledGauges();
    histogramsCopy = histograms();
  }
  // One family of samples told apart by a label; a reader that fails leaves it empty.
  auto labeledSamples = [&out](const auto& f, std::string_view type) {
    family(out, f.name, type, f.help);
    decltype(f.read()) values;
    try {
      values = f.read();
    } catch (...) {
      return;
    }
    for (const auto& [value, v] : values)
      out.append(f.name).append("{").append(f.label).append("=\"").append(labelValue(value)).append("\"} ")
          .append(number(static_cast<double>(v))).append("\n");
  };
  for (const auto& f : labeled) labeledSamples(f, "counter");
  for (const auto& g : labeledGaugesCopy) labeledSamples(g, "gauge");
  for (const auto& f : histogramsCopy) {
    family(out, f.name, "histogram", f.help);
    for (const auto& [value, s] : f.h->read()) {
      const std::string label = f.label + "=\"" + labelValue(value) + "\"";
      // The counts are already cumulative, so they are written as they stand; the index one past
      // the bounds is the +Inf bucket.
      for (size_t i = 0; i < s.cumulative.size(); ++i)
        out.append(f.name).append("_bucket{").append(label).append(",le=\"")
            .append(i < f.h->bounds().size() ? number(f.h->bounds()[i]) : "+Inf").append("\"} ")
            .append(std::to_string(s.cumulative[i])).append("\n");
      out.append(f.name).append("_sum{").append(label).append("} ").append(number(s.sum)).append("\n");
      out.append(f.name).append("_count{").append(label).append("} ").append(std::to_string(s.count)).append("\n");
    }
  }
  for (const auto& g : copy) {
    family(out, g.name, "gauge", g.help);
    double v = 0;
    try {
      v = g.read();
    } catch (...) {
      // The header is already out; a reader that throws costs only its own sample.
      continue;
    }
    out.append(g.name).append(" ").append(number(v)).append("\n");
  }
  return out;
}

void reportFailureLine(std::string_view what) {
  std::string line = "srvdunapedido: ";
  line.reserve(line.size() + what.size() + 1);
  constexpr size_t kLongest = 2000;  // the journal's line; the log holds the whole message
  bool pendingBreak = false;
  for (char c : what.substr(0, kLongest)) {
    if (c == '\r' || c == '\n') {
      pendingBreak = true;
      continue;
    }
    // A run of breaks gives one separator, and none at the start, where line still holds just its
    // 15-character prefix; breaks at the end are dropped. Two lines with an empty one between
    // them, a and b, become "a | b".
    if (pendingBreak && line.size() > 15) line += " | ";
    pendingBreak = false;
    const auto u = static_cast<unsigned char>(c);
    // A tab comes out as \x09; bytes from 0x80 up pass, which keeps UTF-8 text readable.
    if (u < 0x20 || u == 0x7F) {  // nothing for a terminal to act on
      static const char kHex[] = "0123456789ABCDEF";
      line += "\\x";
      line += kHex[u >> 4];
      line += kHex[u & 15];
      continue;
    }
    line += c;
  }
  if (what.size() > kLongest) line += "...";
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);  // one write: lines of threads do not mix
  std::fflush(stderr);
}

}  // namespace duna
