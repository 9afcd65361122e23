#include "service/router.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "base/base64.h"
#include "base/json_writer.h"
#include "service/origin_rule.h"
#include "service/path_handler.h"
#include "service/probes.h"
#include "service/reply_body.h"
#include "service/request_params.h"
#include "service/server_module.h"

namespace duna {

// Sent when the request yields neither a context nor an event.
const std::string kDefaultPage =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"/><title>srvDunaPedido</title></head><body>"
    "<h1>Server DUNA Pedido</h1><h2>Status - Online</h2></body></html>\r\n";

namespace {

// These two go out as plain text, while the two pooler texts below are already JSON.
constexpr std::string_view kEventNotFound = "Event not found...";
constexpr std::string_view kInvalidAccessTag = "Invalid Access tag...";
constexpr std::string_view kInvalidPoolerName = "{\"MESSAGE\":\"NOK\", \"RESULT\":\"Invalid Pooler Name...\"}";
constexpr std::string_view kInvalidPoolerTag = "{\"MESSAGE\":\"NOK\", \"RESULT\":\"Invalid Access tag...\"}";
constexpr std::string_view kMoreThanOneEvent =
    "There is more than one ServerEvent.\r\nChoose the desired ServerEvent in the ServerEventName property.";

// Compared without regard to case, and before the module's own events, so an event with one of
// these names is not reached through route().
constexpr std::array<std::string_view, 15> kPoolerCommands = {
    "GetPoolerList", "GetServerEventsList", "EchoPooler", "ExecuteCommandPureJSON", "ExecuteCommandJSON",
    "ApplyUpdates", "ApplyUpdates_MassiveCache", "ProcessMassiveSQLCache", "GetTableNames", "GetFieldNames",
    "GetKeyFieldNames", "InsertMySQLReturnID_PARAMS", "InsertMySQLReturnID", "OpenDatasets", "GETEVENTS"};

constexpr std::string_view kOriginRefused =
    "Pooler commands are not served to web pages: [SERVER] Origens does not list this page's origin";
constexpr std::string_view kForeignOriginRefused =
    "Pages of another origin may not change anything here: [SERVER] Origens does not list this page's origin";
constexpr std::string_view kPreflightRefused =
    "Requests that change state are not served to this page: [SERVER] Origens does not list its origin";

// The pooler command a path's last segment names, as the command spells it.
std::optional<std::string_view> poolerCommand(std::string_view name) {
  for (auto cmd : kPoolerCommands)
    if (equalsNoCase(name, cmd)) return cmd;
  return std::nullopt;
}

// A request from a web page may reach the pooler only from an origin the settings
// list (no page of ours runs SQL, so its own origin is not enough); native apps send
// no Origin.
bool originAdmitted(const HttpRequest& req, const HttpServiceSettings& settings) {
  const OriginStanding s = originStanding(req, settings.poolerOrigins);
  return s == OriginStanding::None || s == OriginStanding::Listed;
}

bool readsOnly(std::string_view method) {
  return equalsNoCase(method, "GET") || equalsNoCase(method, "HEAD") || equalsNoCase(method, "OPTIONS");
}

// Our own paths (screens, pages) are read by pages of their own origin or one that
// Origens lists: only those are named in Access-Control-Allow-Origin ("*" only when
// Origens is "*").
void allowOwnPathOrigin(const HttpRequest& req, const HttpServiceSettings& settings, std::vector<std::pair<std::string, std::string>>& headers) {
  std::erase_if(headers, [](const auto& h) { return equalsNoCase(h.first, "Access-Control-Allow-Origin"); });
  const OriginStanding standing = originStanding(req, settings.poolerOrigins);
  if (standing != OriginStanding::Own && standing != OriginStanding::Listed) return;
  const auto& listed = settings.poolerOrigins;
  const bool everyOrigin = std::find(listed.begin(), listed.end(), "*") != listed.end();
  headers.emplace_back("Access-Control-Allow-Origin", everyOrigin ? std::string("*") : *req.header("Origin"));
  if (!everyOrigin) headers.emplace_back("Vary", "Origin");
}

// A request of our own paths that can change something is refused to a page of
// another origin before it runs.
void applyOriginRule(const HttpRequest& req, const HttpServiceSettings& settings, Router::Started& started) {
  allowOwnPathOrigin(req, settings, started.outcome.response.headers);
  if (originStanding(req, settings.poolerOrigins) != OriginStanding::Foreign || readsOnly(req.method)) return;
  started.rest = nullptr;
  started.outcome.stream.reset();
  HttpResponse& res = started.outcome.response;
  res.status = 403;
  std::erase_if(res.headers, [](const auto& h) { return equalsNoCase(h.first, "Content-Type"); });
  res.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  res.body = jsonText(boost::json::object{{"erro", kForeignOriginRefused}});
}

// Whether a request that changes state may run for its Origin: the pooler's commands
// only for what Origens lists, everything else also for the server's own origin.
bool writeAdmitted(const HttpRequest& req, bool pooler, const HttpServiceSettings& settings) {
  if (pooler) return originAdmitted(req, settings);
  return originStanding(req, settings.poolerOrigins) != OriginStanding::Foreign;
}

// HEAD of a path that runs an event or a pooler command: 200 without a body, and
// nothing is run. The status page answers its GET's head.
void answerHead(std::string_view path, RouteOutcome& out) {
  out.headOnly = true;
  if (path.empty() || path == "/") {
    out.response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    out.response.body = kDefaultPage;
  }
}

// Whether a request to the path may change state: every routed path (an event or a
// pooler command may run there) and the other parts' paths that say so; not the status
// page, the favicon or the operator's probes.
bool changesState(std::string_view path, const HttpServiceSettings& settings) {
  if (path.empty() || path == "/" || path == "/favicon.ico" || isProbePath(path)) return false;
  if (settings.paths)
    if (auto own = settings.paths->changesState(path)) return *own;
  return true;
}

// OPTIONS of any path: 200, empty, with only the allow-origin header. A browser's
// preflight from an origin that may not change state there is refused, so the page's
// request is never sent.
void answerOptions(const HttpRequest& req, std::string_view path, const HttpServiceSettings& settings,
                   HttpResponse& res) {
  const size_t slash = path.rfind('/');
  const bool pooler = poolerCommand(slash == std::string_view::npos ? path : path.substr(slash + 1)).has_value();
  if (!changesState(path, settings) || writeAdmitted(req, pooler, settings)) return;
  res.status = 403;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = kPreflightRefused;
}

// The order here is the order of the names in the 403 text of callEvent.
const std::pair<unsigned, std::string_view> kMethods[] = {
    {crGet, "GET"}, {crPost, "POST"}, {crPut, "PUT"}, {crPatch, "PATCH"}, {crDelete, "DELETE"}};

// The method from the first letters of the request line; 0 for methods not routed.
unsigned classifyMethod(std::string_view method) {
  // A method shorter than n simply gives a shorter string, which then fails the comparison. Only
  // the prefix counts, so "patch" becomes "PATC" and yields crPatch.
  auto upper = [&](size_t n) {
    std::string s(method.substr(0, n));
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  if (upper(3) == "GET") return crGet;
  if (upper(4) == "POST") return crPost;
  if (upper(3) == "PUT") return crPut;
  if (upper(4) == "PATC") return crPatch;
  if (upper(4) == "DELE") return crDelete;
  return 0;
}

// Appends without looking for existing entries, so it must run once per response; each path
// through start() that uses it calls it a single time.
void setRoutedHeaders(HttpResponse& r) {
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.headers.emplace_back("Content-Encoding", "utf-8");
}

// The outcome of routing inside the module, before the body is built.
struct Routed {
  int status = 200;
  // Pooler commands leave this default in place; a successful event replaces it with its own mode.
  ReplyMode mode = ReplyMode::jmDataware;
  std::string result;
  bool plainBody = false;  // failure texts: sent as they are
};

// What the window's log shows of a reply: all of it up to kResponseNoteLimit bytes,
// else its beginning and its size (a copy of a reply of hundreds of megabytes would
// double the memory it takes, and no log view can show it).
constexpr size_t kResponseNoteLimit = 256 * 1024;

// body[cut] is the first byte left out. If it is a UTF-8 continuation byte (10xxxxxx), the cut
// moves back to that character's lead byte, so the whole character is dropped. With a three-byte
// character starting at 262143, the cut goes from 262144 to 262143. Reading body[cut] is in range
// because the body is longer than the limit here.
std::string responseNote(const std::string& body) {
  if (body.size() <= kResponseNoteLimit) return body;
  size_t cut = kResponseNoteLimit;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return body.substr(0, cut) + "\r\n[... " + std::to_string(body.size()) + " bytes in all]";
}

// The full name clients send in the "Pooler" parameter, such as "Module.Pooler1".
std::string poolerName(ServerModule& m, DatabasePooler& p) { return m.className() + "." + p.componentName(); }

std::string describeEvents(const EventContainer& c) {
  std::string out = "{\"serverevents\":[";
  for (size_t i = 0; i < c.events.size(); ++i) {
    const auto& e = c.events[i];
    if (i) out += ", ";
    out += "{\"eventname\":\"" + e.name + "\", \"jsonmode\":\"" + std::string(replyModeName(e.mode)) + "\", \"params\":[";
    for (size_t k = 0; k < e.params.size(); ++k) {
      const auto& d = e.params[k];
      if (k) out += ", ";
      // The default value is sent in base64; an event parameter without a default gives an empty
      // string.
      out += "{\"typeobject\":\"toParam\", \"objectdirection\":\"" + std::string(directionName(d.direction)) +
             "\", \"objectvalue\":\"" + valueTypeName(d.valueType) + "\", \"paramname\":\"" + d.name +
             "\", \"encoded\":\"" + (d.encoded ? "true" : "false") + "\", \"default\":\"" +
             (d.defaultValue ? base64Encode(*d.defaultValue) : std::string()) + "\"}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// mayBlock false: nullopt instead of anything that may block (database commands,
// events that do not answer at once), before any of it has run.
std::optional<Routed> runPoolerCommand(std::string_view command, ServerModule& module, GatheredRequest& g,
                                       const HttpRequest& req, bool mayBlock) {
  Routed r;
  ParamList& params = g.params;
  if (equalsNoCase(command, "GetServerEventsList")) {
    std::string names;
    for (auto* c : module.containers()) {
      // A container with an access tag is silently left out unless the client sent the same tag;
      // one without a tag is listed for everybody.
      if (!c->accessTag.empty() && c->accessTag != g.controls.accessTag) continue;
      if (!names.empty()) names += "|";
      names += module.className() + "." + c->componentName;
    }
    ensureParam(params, "Result", DataType::String, true).setAsString(names);
    r.result = kResultOK;
    return r;
  }
  if (equalsNoCase(command, "GETEVENTS")) {
    // Added first, in this order; looked up again afterwards, since every addition
    // may move the list's entries.
    ensureParam(params, "Error", DataType::Boolean, false);
    ensureParam(params, "MessageError", DataType::String, true);
    ensureParam(params, "Result", DataType::String, true);
    std::string listing;
    for (auto* c : module.containers()) {
      // Both the context name and the component name select a container, so several containers may
      // contribute to one listing.
      if (!equalsNoCase(c->contextName, g.context) && !equalsNoCase(c->componentName, g.context)) continue;
      if (!listing.empty()) listing += ", ";
      listing += describeEvents(*c);
    }
    Param& result = *params.find("Result");
    if (!listing.empty()) {
      result.setAsString("[" + listing + "]");
      setParamBoolean(*params.find("Error"), false);
      r.result = kResultOK;
    } else {
      // On failure the three parameters still exist, with Result null, and the same message goes
      // into both MessageError and the result text.
      result.isNull = true;
      result.value.clear();
      setParamBoolean(*params.find("Error"), true);
      std::string msg = module.containers().size() > 1 ? std::string(kMoreThanOneEvent) : "Event Not Found";
      params.find("MessageError")->setAsString(msg);
      r.result = msg;
    }
    return r;
  }
  if (equalsNoCase(command, "GetPoolerList")) {
    std::string names;
    for (auto* p : module.poolers()) {
      if (!p->accessTag().empty() && p->accessTag() != g.controls.accessTag) continue;
      if (!names.empty()) names += "|";
      names += poolerName(module, *p);
    }
    ensureParam(params, "Result", DataType::String, true).setAsString(names);
    r.result = kResultOK;
    return r;
  }

  // A missing "Pooler" parameter leaves wanted empty, which then goes through the same name
  // comparison as a name that was sent.
  const Param* poolerParam = params.find("Pooler");
  std::string wanted = poolerParam ? poolerParam->asString() : std::string();
  if (equalsNoCase(command, "EchoPooler")) {
    for (auto* p : module.poolers()) {
      if (poolerName(module, *p) != wanted) continue;  // exact comparison here
      if (!p->accessTag().empty() && p->accessTag() != g.controls.accessTag) {
        r.status = 404;
        r.result = kInvalidPoolerTag;
        return r;
      }
      ensureParam(params, "Result", DataType::String, true).setAsString(req.remoteAddress);
      r.result = kResultOK;
      return r;
    }
    r.status = 404;
    r.result = kInvalidPoolerName;
    return r;
  }

  // Database commands.
  for (auto* p : module.poolers()) {
    if (!equalsNoCase(poolerName(module, *p), wanted)) continue;
    if (!p->accessTag().empty() && p->accessTag() != g.controls.accessTag) {
      // Here a wrong tag keeps status 200 and is reported through the parameters and kResultNOK,
      // unlike EchoPooler, which answers 404.
      ensureParam(params, "MessageError", DataType::String, true).setAsString(std::string(kInvalidAccessTag));
      setParamBoolean(ensureParam(params, "Error", DataType::Boolean, false), true);
      r.result = kResultNOK;
      return r;
    }
    // A pooler without a driver is treated like an unknown one: control goes to the code after the
    // loop.
    if (!p->hasDriver()) break;
    // Nothing in params or r has changed on this path yet, so the second pass can start the
    // command from the beginning.
    if (!mayBlock) return std::nullopt;
    PoolerRequest pr{params, r.result, r.status, g.controls.encodeStrings, g.controls.accessTag, req.remoteAddress,
                     g.controls.connectionDefs, g.maxReplyBytes};
    // The exception is caught by the run closure in start(), which turns it into a 500 with this
    // text as a plain body.
    if (!p->runCommand(command, pr)) throw std::runtime_error("Command " + std::string(command) + " is not supported by this server");
    if (r.result.empty()) r.result = kResultOK;
    return r;
  }
  // No such pooler: nothing is done, the result follows the Error the client sent.
  const Param* error = params.find("Error");
  // A missing Error parameter counts as no error.
  r.result = error && error->asBoolean() ? kResultNOK : kResultOK;
  return r;
}

// A predicate that fails says nothing: the handler then runs where it may block.
bool answersAtOnce(const ServerEvent& event, const ParamList& params) {
  if (!event.answersAtOnce) return false;
  try {
    return event.answersAtOnce(params);
  } catch (...) {
    return false;
  }
}

// Checks the access tag, then the method, then fills in missing parameters, and only then calls
// the handler. The refusals come before the mayBlock test, so they are answered in the first pass.
std::optional<Routed> callEvent(EventContainer& container, ServerEvent& event, unsigned method, GatheredRequest& g,
                                bool mayBlock) {
  Routed r;
  if (!container.accessTag.empty() && container.accessTag != g.controls.accessTag) {
    r.result = kInvalidAccessTag;
    r.plainBody = true;
    return r;
  }
  // methods is a bit set. An event with crGet and crPost that is called with PUT gets 403 and the
  // list "GET, POST"; one with no known bit set gets 500 instead.
  if ((event.methods & method) == 0) {
    r.plainBody = true;
    if ((event.methods & crAll) == 0) {
      r.status = 500;
      r.result = "Acceptable HTTP methods not defined on server";
      return r;
    }
    std::string list;
    for (const auto& [bit, name] : kMethods) {
      if (!(event.methods & bit)) continue;
      if (!list.empty()) list += ", ";
      list += name;
    }
    r.status = 403;
    r.result = "Request rejected. Acceptable HTTP methods: " + list;
    return r;
  }
  // Declared parameters the client did not send are added, so the predicate and the handler both
  // see them. Values that were sent are kept. A second pass finds the names already present and
  // adds nothing twice.
  for (const auto& d : event.params) {
    if (g.params.find(d.name)) continue;
    Param p;
    p.name = d.name;
    p.direction = d.direction;
    p.valueType = d.valueType;
    p.encoded = d.encoded;
    p.mode = event.mode;
    if (d.defaultValue) p.setAsString(*d.defaultValue);
    g.params.add(std::move(p));
  }
  // Must stay ahead of the handler call: returning nullopt after the handler had run would make
  // the second pass run it again.
  if (!mayBlock && !answersAtOnce(event, g.params)) return std::nullopt;
  std::string result;
  try {
    event.handler(g.params, result);
  } catch (const std::exception& e) {
    r.status = 500;
    r.plainBody = true;
    r.result = e.what();
    // The mere presence of this parameter matters, not its value.
    if (g.params.find("dwencodestrings")) r.result = base64Encode(r.result);
    return r;
  }
  r.mode = event.mode;
  // A handler that writes nothing, or only white space, is taken to have succeeded.
  bool blank = result.find_first_not_of(" \t\r\n") == std::string::npos;
  r.result = blank ? std::string(kResultOK) : result;
  return r;
}

std::optional<Routed> route(ServerModule& module, GatheredRequest& g, const HttpRequest& req, unsigned method,
                            bool mayBlock) {
  if (auto cmd = poolerCommand(g.event)) return runPoolerCommand(*cmd, module, g, req, mayBlock);

  for (auto* c : module.containers()) {
    bool chosen = equalsNoCase(g.context, c->contextName) || equalsNoCase(g.context, c->componentName) ||
                  equalsNoCase(g.context, module.className() + "." + c->componentName);
    if (!chosen) continue;
    for (auto& e : c->events)
      if (equalsNoCase(e.name, g.event)) return callEvent(*c, e, method, g, mayBlock);
  }
  Routed r;
  r.status = 404;
  r.result = kEventNotFound;
  r.plainBody = true;
  return r;
}

}  // namespace

// Returns the first match, ignoring case, or null. The pointer refers into headers and is valid
// only while they stay unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsNoCase(n, name)) return &v;
  return nullptr;
}

std::string_view HttpRequest::pathAndQuery() const {
  const std::string_view t = target;
  if (t.empty() || t.front() == '/') return t;  // origin form, the usual one
  // Absolute form: a scheme (a letter, then letters, digits, "+", "-", "."), "://",
  // the authority up to the first "/" or "?".
  size_t i = 0;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(t[0])) return t;
  while (i < t.size() && (isAlpha(t[i]) || (t[i] >= '0' && t[i] <= '9') || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  if (t.substr(i, 3) != "://") return t;
  const size_t rest = t.find_first_of("/?", i + 3);
  return rest == std::string_view::npos ? std::string_view() : t.substr(rest);
}

// The one-call form: if start() left work over, it is done here on the calling thread, which may
// block.
RouteOutcome Router::handle(const HttpRequest& req, const HttpService::TextCallback& onRequest) const {
  Started started = start(req, onRequest);
  if (started.rest) started.rest(started.outcome);
  return std::move(started.outcome);
}

Router::Started Router::start(const HttpRequest& req, const HttpService::TextCallback& onRequest) const {
  Started started;
  RouteOutcome& out = started.outcome;
  HttpResponse& res = out.response;
  res.headers.emplace_back("Access-Control-Allow-Origin", "*");

  unsigned method = classifyMethod(req.method);
  const std::string_view target = req.pathAndQuery();
  std::string_view path = target.substr(0, target.find('?'));
  if (equalsNoCase(req.method, "OPTIONS")) {
    answerOptions(req, path, settings_, res);
    if (settings_.paths && settings_.paths->changesState(path)) allowOwnPathOrigin(req, settings_, res.headers);
    return started;
  }
  if (auto probe = answerProbe(req, path, settings_)) return std::move(*probe);
  if (settings_.paths)
    if (auto own = settings_.paths->answer(req, path)) {
      applyOriginRule(req, settings_, *own);
      return std::move(*own);
    }
  if (equalsNoCase(req.method, "HEAD")) {
    answerHead(path, out);
    return started;
  }
  if (method == 0 || path == "/favicon.ico") return started;

  out.notify = true;
  const std::string* ua = req.header("User-Agent");
  out.requestNote = (ua ? *ua : std::string()) + "\r\n" + req.requestLine();

  bool compress = false;
  auto finish = [](RouteOutcome& o, bool compress, std::string body) {
    o.responseNote = responseNote(body);
    o.response.body = compress ? compressBody(body) : std::move(body);
  };

  GatheredRequest g;
  try {
    gatherRequest(req, g);
  } catch (const std::exception& e) {
    compress = g.controls.dataCompression;
    if (onRequest) onRequest(out.requestNote);
    res.status = 500;
    setRoutedHeaders(res);
    finish(out, compress, e.what());
    return started;
  }
  compress = g.controls.dataCompression;
  g.maxReplyBytes = settings_.maxReplyBytes;

  auto module = factory_ ? factory_() : nullptr;
  if (onRequest) onRequest(out.requestNote);
  if (!module) {
    res.status = 500;
    setRoutedHeaders(res);
    finish(out, compress, "No service data module");
    return started;
  }
  module->setWelcomeMessage(g.controls.welcomeMessage);

  if (g.event.empty()) {
    std::string p = g.path;
    if (!p.empty() && p.front() == '/') p.erase(0, 1);
    auto slash = p.find('/');
    if (slash != std::string::npos) {
      if (!g.controls.serverEventName) g.context = p.substr(0, slash);
      g.event = p.substr(slash + 1);
    }
  }
  if (g.event.empty() && g.context.empty()) {
    module.reset();
    res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    finish(out, compress, kDefaultPage);
    return started;
  }

  setRoutedHeaders(res);
  // Events change state (an order stored, tickets printed): a page of another origin
  // may not send them, whatever credentials its browser holds.
  const bool pooler = poolerCommand(g.event).has_value();
  if (!writeAdmitted(req, pooler, settings_)) {
    module.reset();
    res.status = 403;
    finish(out, compress, std::string(pooler ? kOriginRefused : kForeignOriginRefused));
    return started;
  }
  const bool async = g.controls.asyncExec;
  // The request outlives the routing: whoever runs `run` keeps it alive meanwhile.
  // mayBlock false: nothing when the route needs the database or a printer.
  auto run = [module = std::shared_ptr<ServerModule>(std::move(module)), g = std::make_shared<GatheredRequest>(std::move(g)),
              &req, method](bool mayBlock) mutable -> std::optional<std::pair<int, std::string>> {
    std::optional<Routed> r;
    try {
      r = route(*module, *g, req, method, mayBlock);
      if (!r) return std::nullopt;
    } catch (const std::exception& e) {
      r = Routed{500, ReplyMode::jmPureJSON, e.what(), true};
    }
    // The module (with its connection) goes with this closure, once the reply is on
    // its way: what the hand-back of its attachment costs is off the request's path.
    std::string body;
    try {
      body = r->plainBody ? r->result : takeReplyBody(r->mode, g->params, r->result);
    } catch (const std::exception& e) {
      r->status = 500;
      body = e.what();
    }
    return std::pair<int, std::string>(r->status, std::move(body));
  };

  if (async) {
    out.afterReply = [run = std::move(run)]() mutable { run(true); };
    finish(out, compress, std::string(kAsyncAck));
    return started;
  }
  if (auto done = run(false)) {
    res.status = done->first;
    finish(out, compress, std::move(done->second));
    return started;
  }
  started.rest = [run = std::move(run), finish, compress](RouteOutcome& o) mutable {
    auto done = run(true);
    o.response.status = done->first;
    finish(o, compress, std::move(done->second));
  };
  return started;
}

bool isPoolerCommand(std::string_view name) { return poolerCommand(name).has_value(); }

}  // namespace duna
