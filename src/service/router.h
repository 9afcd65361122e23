#pragma once
#include <functional>
#include <memory>
#include <string>

#include "service/http_message.h"
#include "service/http_service.h"
#include "service/reply_stream.h"

namespace duna {

// What one request comes to: the reply, the texts for the two notifications (none for
// requests that are not routed) and, for asynchronous execution, the work to run after
// the acknowledgement has been sent.
struct RouteOutcome {
  HttpResponse response;
  bool notify = false;
  std::string requestNote;
  std::string responseNote;
  std::function<void()> afterReply;
  // Set: the reply is a stream; its head is `response` (without its body, which must
  // be empty) and the connection stays open for what the stream sends.
  std::shared_ptr<ReplyStream> stream;
  // A HEAD request: the reply's head as for GET (its Content-Length too), no body.
  bool headOnly = false;
  // An operator's probe: counted like every reply, but no journal line per failed
  // probe (a balancer asks twice a second; the probe says when its state changes).
  bool probe = false;
};

// Routes requests to events and pooler commands of a fresh service data module.
// Requests reach it authenticated: the connection checks that before it reads a body.
class Router {
 public:
  Router(HttpService::ModuleFactory factory, HttpServiceSettings settings)
      : factory_(std::move(factory)), settings_(std::move(settings)) {}

  // Never throws: every failure becomes a reply. onRequest is raised (when set) once
  // the module exists and before routing.
  RouteOutcome handle(const HttpRequest& request, const HttpService::TextCallback& onRequest) const;

  // The same in two steps: start() does what cannot block (parameters, the status
  // page, failures, listings, events that answer at once) and returns the outcome
  // complete, or with `rest` set when the request needs the database or a printer.
  // `rest` completes the outcome; it must run on a thread that may block, while the
  // request is still alive.
  struct Started {
    RouteOutcome outcome;
    std::function<void(RouteOutcome&)> rest;
  };
  Started start(const HttpRequest& request, const HttpService::TextCallback& onRequest) const;

 private:
  HttpService::ModuleFactory factory_;
  HttpServiceSettings settings_;
};

// Whether a path's last segment names a pooler command (any letter case).
bool isPoolerCommand(std::string_view name);

// The status page body.
extern const std::string kDefaultPage;

}  // namespace duna
