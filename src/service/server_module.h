#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/event_params.h"

namespace duna {

// HTTP methods an event admits.
enum MethodBits : unsigned {
  crGet = 1u << 0,
  crPost = 1u << 1,
  crPut = 1u << 2,
  crPatch = 1u << 3,
  crDelete = 1u << 4,
  crAll = crGet | crPost | crPut | crPatch | crDelete,
};

struct DeclaredParam {
  std::string name;
  Direction direction = Direction::odIN;
  DataType valueType = DataType::String;
  bool encoded = true;
  std::optional<std::string> defaultValue;
};

// A handler reads and writes the request's parameters and may set the result text
// (empty on entry). A failure it lets escape becomes a 500 reply with its message.
using EventHandler = std::function<void(ParamList& params, std::string& result)>;

struct ServerEvent {
  std::string name;
  unsigned methods = crAll;
  std::vector<DeclaredParam> params;
  ReplyMode mode = ReplyMode::jmDataware;
  EventHandler handler;
  // Set for an event whose handler, for the given parameters, touches neither the
  // database nor a printer nor anything else that can wait: the request is then
  // answered on the thread that read it instead of a thread of its own.
  std::function<bool(const ParamList& params)> answersAtOnce = nullptr;
};

struct EventContainer {
  std::string contextName;    // "forcavendas"
  std::string componentName;  // "seForcaVendas"
  std::string accessTag;      // empty: none
  std::vector<ServerEvent> events;
};

struct PoolerRequest;

// A database pooler component of a module.
class DatabasePooler {
 public:
  virtual ~DatabasePooler() = default;
  virtual std::string componentName() const = 0;
  virtual std::string accessTag() const { return {}; }
  virtual bool hasDriver() const { return true; }
  // Carries out a database command (one of the pooler commands that need the
  // database). Returns false when it does not know the command.
  virtual bool runCommand(std::string_view command, PoolerRequest& request) = 0;
};

// What a pooler command sees of the request.
struct PoolerRequest {
  ParamList& params;
  std::string& result;      // the result text
  int& status;              // HTTP status
  bool encodeStrings = false;
  std::string accessTag;
  std::string clientAddress;
  std::string connectionDefs;
  // Largest result a command may build (bytes; 0: no limit).
  uint64_t maxReplyBytes = 0;
};

// A service data module: made fresh for every routed request.
class ServerModule {
 public:
  virtual ~ServerModule() = default;
  virtual std::string className() const = 0;
  // Components in their fixed order.
  virtual std::vector<EventContainer*> containers() = 0;
  virtual std::vector<DatabasePooler*> poolers() = 0;
  virtual void setWelcomeMessage(const std::string&) {}
};

}  // namespace duna
