/*
 * Answers the requests under /telas/ in two stages. The first works from the path and method
 * alone: it serves asset files, redirects to the slashed form, and returns nullopt for other paths
 * that do not fit. What remains becomes a closure in `rest`, which reads the configuration afresh,
 * finds the screen, and opens the database only for lists and marks. The store commits a mark
 * before the counter and the live feed hear of it. changesState judges paths by the same segments,
 * so a new marking path has to be added in both places.
 */
#include "screens/screen_paths.h"

#include <charconv>
#include <vector>

#include "base/url_coding.h"
#include "base/json_writer.h"
#include "db/ini_settings.h"
#include "screens/screen_counters.h"
#include "screens/screen_json.h"
#include "screens/screen_page.h"
#include "screens/screen_store.h"

namespace duna::screens {

namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kScreensRoot = "/telas";

// Appends Content-Type to the headers already there, so callers add Allow, Location or Retry-After
// themselves, and a second call on the same outcome would leave two content types.
void reply(RouteOutcome& out, int status, std::string_view type, std::string body) {
  out.response.status = status;
  out.response.headers.emplace_back("Content-Type", std::string(type));
  out.response.body = std::move(body);
}

std::string failureJson(std::string_view message) { return jsonText(boost::json::object{{"erro", message}}); }

void notAllowed(RouteOutcome& out, std::string_view allowed) {
  out.response.headers.emplace_back("Allow", std::string(allowed));
  reply(out, 405, kJson, failureJson("Método não aceito neste caminho: use " + std::string(allowed)));
}

// Accepts a positive whole number and nothing around it: "17" gives 17, while "", "0", "-3", "+5",
// "17a" and a value beyond int64 give nullopt.
std::optional<int64_t> parseId(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v <= 0) return std::nullopt;
  return v;
}

// The segments between "/telas/" and the last "/", each percent-decoded.
std::vector<std::string> segments(std::string_view rest) {
  // Splits before decoding, so a name holding %2F stays one segment. An empty rest gives no
  // segments, and a doubled slash inside gives an empty one.
  std::vector<std::string> out;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    out.push_back(percentDecode(rest.substr(0, slash), false));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return out;
}

// "/telas" and "/telas/<Nome>": the same path with its last slash (the query kept).
std::optional<std::string> withLastSlash(std::string_view path) {
  const std::string_view bare = kScreensRoot;
  if (path == bare) return std::string(path) + "/";
  if (path.substr(0, ScreenPaths::kPrefix.size()) != ScreenPaths::kPrefix) return std::nullopt;
  const std::string_view name = path.substr(ScreenPaths::kPrefix.size());
  // "/telas/Chapa" goes on to gain its slash; "/telas/" itself and deeper paths such as
  // "/telas/Chapa/itens" do not.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(path) + "/";
}

// A file the pages load: the same for every screen, so the browser may keep it.
Router::Started pageFile(const HttpRequest& req, const WebFile& file) {
  Router::Started started;
  RouteOutcome& out = started.outcome;
  if (req.method != "GET" && req.method != "HEAD") {
    notAllowed(out, "GET");
    return started;
  }
  out.headOnly = req.method == "HEAD";
  // With no-cache the browser may store the file but has to ask again before each use.
  out.response.headers.emplace_back("Cache-Control", "no-cache");
  reply(out, 200, file.contentType, std::string(file.data));
  return started;
}

}  // namespace

// Gives nullopt for a path outside the prefix or without its last slash, false for files and
// reads, and true for a mark. The method is not known here, so a mark's path is true even for a
// GET that will end in 405.
std::optional<bool> ScreenPaths::changesState(std::string_view path) const {
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  if (screenPageFile(path.substr(kPrefix.size()))) return false;
  if (path.back() != '/') return std::nullopt;
  const auto p = segments(path.substr(kPrefix.size(), path.size() - kPrefix.size() - 1));
  return p.size() == 4 && (p[3] == "pronto" || p[3] == "voltar");
}

std::optional<Router::Started> ScreenPaths::answer(const HttpRequest& req, std::string_view path) const {
  // Files come before the redirect: "/telas/screen.js" has no last slash and would otherwise be
  // sent on as if it were a screen's name.
  if (path.substr(0, kPrefix.size()) == kPrefix)
    if (const WebFile* file = screenPageFile(path.substr(kPrefix.size()))) return pageFile(req, *file);
  if (auto slashed = withLastSlash(path)) {
    Router::Started started;
    RouteOutcome& out = started.outcome;
    const std::string_view target = req.pathAndQuery();
    const size_t query = target.find('?');
    // A browser's GET is sent on as a GET; any other method keeps its method and body.
    const bool get = req.method == "GET" || req.method == "HEAD";
    out.response.headers.emplace_back("Location",
                                      *slashed + (query == std::string_view::npos ? "" : std::string(target.substr(query))));
    out.headOnly = req.method == "HEAD";
    reply(out, get ? 301 : 308, kHtml, {});
    return started;
  }
  if (path.substr(0, kPrefix.size()) != kPrefix || path.back() != '/') return std::nullopt;
  // For "/telas/" itself the length wraps round to the largest size_t, which substr cuts to what
  // is left: an empty rest, so no segments and the index page.
  const auto parts = segments(path.substr(kPrefix.size(), path.size() - kPrefix.size() - 1));
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  Router::Started started;
  RouteOutcome& out = started.outcome;
  out.response.headers.emplace_back("Cache-Control", "no-store");
  const bool head = req.method == "HEAD";
  out.headOnly = head;  // the head GET would get, without its body

  // Captures copies of the segments and the client address, since the closure runs later and the
  // request may be gone by then. `this` is a bare pointer, so the handler has to outlive the
  // closure.
  started.rest = [this, parts, get, post, head, client = req.remoteAddress](RouteOutcome& out) {
    const ScreenSettings settings = readScreenSettings(IniFile(iniFile_));
    if (parts.empty()) {
      if (!get) return notAllowed(out, "GET");
      return reply(out, 200, kHtml, screenIndexPage(settings.screens));
    }
    const auto screen = settings.find(parts[0], sameName_);
    const std::string what = parts.size() > 1 ? parts[1] : std::string();
    if (!screen) {
      if (parts.size() == 1) return reply(out, 404, kHtml, unknownScreenPage(parts[0]));
      return reply(out, 404, kJson, failureJson("Tela não configurada: " + parts[0]));
    }
    // From here on the name is the one written in the configuration, not the one in the request,
    // because the stored rows carry that spelling.
    const std::string& name = screen->name;
    // The expo reads and changes every station's rows.
    const Station station = screen->expo ? kEveryStation : Station(name);
    if (parts.size() == 1) {
      if (!get) return notAllowed(out, "GET");
      return reply(out, 200, kHtml, screenPage(name, settings.view(name, sameName_).value_or(ScreenView{})));
    }
    if (parts.size() == 2 && what == "eventos") {
      if (!get) return notAllowed(out, "GET");
      // HEAD ends here, before a stream is opened that nobody would read.
      if (head) return reply(out, 200, "text/event-stream; charset=utf-8", {});
      auto stream = feed_ ? feed_->open(name, client) : nullptr;
      if (!stream) {
        out.response.headers.emplace_back("Retry-After", "5");
        return reply(out, 503, kJson, failureJson("Telas abertas demais neste servidor"));
      }
      out.response.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
      // Asks a reverse proxy that knows this header not to buffer the stream; held back, events
      // would reach the page late.
      out.response.headers.emplace_back("X-Accel-Buffering", "no");
      out.stream = std::move(stream);
      return;
    }
    // Opened only now, so the pages and the feed's opening above do not need this connection. The
    // tables are ensured before the first statement, since a new database lacks them.
    db::Connection conn([ini = iniFile_](db::ConnectionSettings& s) { s = db::readDatabaseSettings(ini); });
    ensureTables(conn);
    if (parts.size() == 2 && what == "itens") {
      if (!get) return notAllowed(out, "GET");
      // Runs before the read, so an item whose MESA_ITEM row is gone already shows as cancelled in
      // this answer. It means that this GET can write.
      markCancelled(conn, station);
      return reply(out, 200, kJson, itemsJson(name, openItems(conn, station)));
    }
    if (parts.size() == 2 && what == "recentes") {
      if (!get) return notAllowed(out, "GET");
      const ScreenView view{screen->expo, settings.warnMinutes, settings.alertMinutes};
      return reply(out, 200, kJson, cardsJson(name, recentCardItems(conn, station, kRecentCards), view, true));
    }
    if (parts.size() == 4 && (what == "itens" || what == "cartoes") && (parts[3] == "pronto" || parts[3] == "voltar")) {
      if (!post) return notAllowed(out, "POST");
      const bool item = what == "itens";
      const auto id = parseId(parts[2]);
      const bool ready = parts[3] == "pronto";
      // Without an expo a request is served once its last item is ready.
      const bool serveComplete = !settings.hasExpo();
      std::optional<Changed> changed;
      // A malformed id leaves `changed` empty and gets the same 404 as a number that matches no
      // row, so `*id` is reached further down only when it holds a value.
      if (id)
        changed = item             ? setItemReady(conn, station, *id, ready, serveComplete)
                  : screen->expo ? setOrderServed(conn, *id, ready)
                                 : setCardReady(conn, name, *id, ready, serveComplete);
      if (!changed)
        return reply(out, 404, kJson, failureJson((item ? "Item não encontrado na tela: " : "Cartão não encontrado na tela: ") + parts[2]));
      // Zero rows means the mark was already in place: the answer is still 200, but nothing is
      // counted and no feed is told, so repeating a POST does not count an item twice.
      if (changed->rows > 0) {
        if (ready && !screen->expo) countReady(name, static_cast<uint64_t>(changed->rows));
        if (feed_) {
          // On the expo `stations` holds the stations of the items, not the expo's own name, so
          // both are told; on an ordinary screen the same name can be told twice.
          feed_->changed(name);
          for (const auto& s : changed->stations) feed_->changed(s);
        }
      }
      if (item) return reply(out, 200, kJson, itemJson(name, *screens::item(conn, station, *id)));
      return reply(out, 200, kJson,
                   jsonText(boost::json::object{{"tela", name}, {"cartao", *id}, {"alterados", changed->rows}}));
    }
    reply(out, 404, kJson, failureJson("Caminho não encontrado"));
  };
  return started;
}

}  // namespace duna::screens
