/*
 * Answers the requests under /painel/. Files, the event stream and refusals are settled at once in
 * started.outcome, while the figures, which need the database, are left to the closure in
 * started.rest. changesState() and answer() test the same prefix and return nullopt for other
 * paths.
 */
#include "panel/panel_paths.h"

#include <boost/json.hpp>

#include "base/json_writer.h"
#include "base/url_coding.h"
#include "base/web_files.h"
#include "db/ini_settings.h"

namespace duna::panel {
std::span<const WebFile> panelWebFiles();
}

namespace duna::panel {

namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";

void reply(RouteOutcome& out, int status, std::string_view type, std::string body) {
  out.response.status = status;
  out.response.headers.emplace_back("Content-Type", std::string(type));
  out.response.body = std::move(body);
}

std::string failureJson(std::string_view message) { return jsonText(boost::json::object{{"erro", message}}); }

// The value of `name` in a query string ("de=2027-01-04&ate=..."), percent-decoded.
std::string queryValue(std::string_view query, std::string_view name) {
  // For "de=A&ate=B" and the name "ate", the first round compares "de" and drops "de=A&", the
  // second returns "B". The first match wins, and names are compared undecoded. A missing name, a
  // bare name and an empty value all give an empty string.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return {};
}

}  // namespace

const WebFile* panelFile(std::string_view path) {
  return findWebFile(panelWebFiles(), path.empty() ? std::string_view("painel.html") : path);
}

std::optional<bool> PanelPaths::changesState(std::string_view path) const {
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return false;
}

std::optional<Router::Started> PanelPaths::answer(const HttpRequest& req, std::string_view path) const {
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = path.substr(kPrefix.size());
  const WebFile* page = rest.find('/') == std::string_view::npos ? panelFile(rest) : nullptr;
  // An unknown path ending in "/" goes on, to get its 405 or 404 here; other unknown names return
  // nullopt. back() has a character to read because the prefix matched.
  if (!page && path.back() != '/') return std::nullopt;
  const std::string_view target = req.pathAndQuery();
  const size_t q = target.find('?');
  // An owned copy, because the closure in started.rest can run after this call has returned.
  const std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  Router::Started started;
  RouteOutcome& out = started.outcome;
  out.response.headers.emplace_back("Cache-Control", "no-store");
  const bool head = req.method == "HEAD";
  out.headOnly = head;
  if (req.method != "GET" && !head) {
    out.response.headers.emplace_back("Allow", "GET, HEAD");
    reply(out, 405, kJson, failureJson("Método não aceito neste caminho: use GET"));
    return started;
  }
  if (page) {
    // Replaces the whole header list, so it has to come before reply() adds Content-Type. The page
    // itself keeps no-store.
    if (!rest.empty()) out.response.headers = {{"Cache-Control", "no-cache"}};
    reply(out, 200, page->contentType, std::string(page->data));
    return started;
  }
  if (rest == "eventos/") {
    // HEAD gets its headers without opening a stream, so it takes none of the feed's places.
    if (head) {
      reply(out, 200, "text/event-stream; charset=utf-8", {});
      return started;
    }
    auto stream = feed_ ? feed_->open() : nullptr;
    if (!stream) {
      out.response.headers.emplace_back("Retry-After", "5");
      reply(out, 503, kJson, failureJson("Painéis abertos demais neste servidor"));
      return started;
    }
    out.response.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
    // Asks nginx not to buffer the reply, which would hold events back.
    out.response.headers.emplace_back("X-Accel-Buffering", "no");
    out.stream = std::move(stream);
    return started;
  }
  if (rest != "dados/") {
    reply(out, 404, kJson, failureJson("Caminho não encontrado"));
    return started;
  }
  // The closure holds `this`, so the handler must live until it has run.
  started.rest = [this, query](RouteOutcome& out) {
    db::Connection conn([ini = sources_.iniFile](db::ConnectionSettings& s) { s = db::readDatabaseSettings(ini); });
    try {
      // panelJson() finishes before reply() touches `out`, so a failure leaves nothing half
      // written. RangeError is also a std::exception and must be caught first to give 400 instead
      // of 500.
      reply(out, 200, kJson, panelJson(conn, sources_, queryValue(query, "de"), queryValue(query, "ate")));
    } catch (const RangeError& e) {
      reply(out, 400, kJson, failureJson(e.what()));
    } catch (const std::exception& e) {
      reply(out, 500, kJson, failureJson(e.what()));
    }
  };
  return started;
}

}  // namespace duna::panel
