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

std::mutex& gaugeMutex() {
  static std::mutex m;
  return m;
}

std::vector<Gauge>& gauges() {
  static std::vector<Gauge> g;
  return g;
}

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
  if (status < 100 || status > 599) status = 0;
  replies_[status].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::addGauge(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(gaugeMutex());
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

std::string Metrics::prometheusText() const {
  std::string out;
  family(out, "srvdunapedido_http_replies_total", "counter", "Replies sent, by HTTP status.");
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
  };
  for (const auto& c : counters) {
    family(out, c.name, "counter", c.help);
    sample(out, c.name, c.c.value.load(std::memory_order_relaxed));
  }
  family(out, "srvdunapedido_body_bytes_held", "gauge", "Bytes of request bodies held or being read.");
  const int64_t held = bodyBytesHeld.load(std::memory_order_relaxed);
  sample(out, "srvdunapedido_body_bytes_held", held > 0 ? static_cast<uint64_t>(held) : 0);
  std::vector<Gauge> copy;
  std::vector<LabeledFamily> labeled;
  {
    std::lock_guard lock(gaugeMutex());
    copy = gauges();
    labeled = labeledFamilies();
  }
  for (const auto& f : labeled) {
    family(out, f.name, "counter", f.help);
    LabeledCounts counts;
    try {
      counts = f.read();
    } catch (...) {
      continue;
    }
    for (const auto& [value, n] : counts)
      out.append(f.name).append("{").append(f.label).append("=\"").append(labelValue(value)).append("\"} ")
          .append(std::to_string(n)).append("\n");
  }
  for (const auto& g : copy) {
    family(out, g.name, "gauge", g.help);
    double v = 0;
    try {
      v = g.read();
    } catch (...) {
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
    if (pendingBreak && line.size() > 15) line += " | ";
    pendingBreak = false;
    const auto u = static_cast<unsigned char>(c);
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
