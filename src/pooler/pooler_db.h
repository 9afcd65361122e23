#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "service/server_module.h"

namespace duna::pooler {

inline constexpr std::string_view kInvalidDWParam = "Invalid DWParam";
inline constexpr std::string_view kCommandOK = "COMMANDOK";
// A result larger than [SERVER] MaxReplyMB: %s is the limit in MB.
inline constexpr std::string_view kReplyTooLarge =
    "The result is larger than the largest reply allowed (%s MB, [SERVER] MaxReplyMB): ask for fewer rows";
inline constexpr std::string_view kBinaryDeclined =
    "Binary dataset forms (binaryRequest) are not supported by this server: ask for the JSON form";

// One database command being carried out: what it reads from the request, the
// connection it works on, and the values it writes back. The dispatch of
// TRESTDWPoolerDB makes one per command and, when the command is done, writes
// `Error`, `MessageError` and `Result` and sets the result text (OK, or NOK when the
// command failed).
class PoolerCommand {
 public:
  PoolerCommand(PoolerRequest& request, db::Connection& conn) : request_(request), conn_(conn) {}

  db::Connection& connection() { return conn_; }
  PoolerRequest& request() { return request_; }
  ParamList& params() { return request_.params; }
  // The request's dwencodestrings control: string values of datasets and the
  // single-value texts travel as Base64.
  bool encodeStrings() const { return request_.encodeStrings; }

  // A request parameter the command needs; a missing one fails the request with
  // "Invalid DWParam" (status 500).
  const Param& required(std::string_view name) const;
  const Param* optional(std::string_view name) const { return request_.params.find(name); }
  // The statement parameters of `Params` (none when the request has no `Params`).
  // A text that is not a parameter list fails the request (status 500).
  std::vector<Param> statementParams() const;

  // Runs `work` in one transaction (started unless one is open), committed when the
  // work is done. A failure rolls it back and is recorded (Error true, MessageError
  // the failure's message); returns whether the work succeeded.
  template <class F>
  bool inTransaction(F&& work) {
    try {
      if (!conn_.inTransaction()) conn_.startTransaction();
      work();
      conn_.commit();
      return true;
    } catch (const std::exception& e) {
      rollbackQuietly();
      fail(e.what());
      return false;
    }
  }

  // Runs `work`, whose one client statement takes its transaction itself: a plain
  // SELECT reads in the attachment's read-only transaction, anything else runs in one
  // of its own, committed when it is done. A failure is recorded as inTransaction
  // records it; returns whether the work succeeded.
  template <class F>
  bool oneStatement(F&& work) {
    try {
      work();
      return true;
    } catch (const std::exception& e) {
      rollbackQuietly();
      fail(e.what());
      return false;
    }
  }

  // A client's statement text follows: one that changes metadata drops the kept
  // catalogue reads.
  void clientStatementsFollow(std::string_view sql);

  // Runs a query for `Result`: its rows go straight into the value of the request's
  // `Result` parameter as they are fetched (as its Base64 when that parameter is
  // encoded), as the dataset JSON text (tag "RESULTDATA"); without a `Result`
  // parameter the rows are fetched and dropped. The value is not larger than the
  // service's reply limit (a larger one fails the query with kReplyTooLarge) and keeps
  // room for the reply envelope around it. Hand it to setResultValue.
  std::string queryResultValue(db::Query& query);
  // Appends the dataset JSON text of a query's rows to `text`, within the reply limit.
  void appendResultData(db::Query& query, std::string& text);
  // A value of the query (a BLOB) larger than the reply limit fails the query as soon as
  // that much has been read (kReplyTooLarge).
  void boundValues(db::Query& query) const;
  // The reply limit as the change batches take it for their reports.
  db::ValueLimit replyLimit() const;

  void fail(std::string message);
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  // The value for `Result` (written only when the request carries `Result`).
  void setResult(std::string value) {
    result_ = std::move(value);
    resultIsValue_ = false;
  }
  // A value for `Result` already in the parameter's own form (queryResultValue).
  void setResultValue(std::string value) {
    result_ = std::move(value);
    resultIsValue_ = true;
  }

  // Writes Error, MessageError and Result and sets the result text.
  void finish();

 private:
  void rollbackQuietly();

  PoolerRequest& request_;
  db::Connection& conn_;
  bool failed_ = false;
  bool resultIsValue_ = false;
  std::string message_;
  std::optional<std::string> result_;
};

// The database pooler component ("dbRDW" of the service data module) with its driver:
// carries out the database commands on the module's connection.
class TRESTDWPoolerDB : public DatabasePooler {
 public:
  TRESTDWPoolerDB(std::string componentName, db::Connection& conn)
      : name_(std::move(componentName)), conn_(conn) {}
  std::string componentName() const override { return name_; }
  bool runCommand(std::string_view command, PoolerRequest& request) override;

 private:
  std::string name_;
  db::Connection& conn_;
};

// The commands, one function each (PoolerCommand has read `Error` already).
void ExecuteCommandJSON(PoolerCommand& cmd, bool withParams);
void InsertMySQLReturnID(PoolerCommand& cmd);
void GetTableNames(PoolerCommand& cmd);
void GetFieldNames(PoolerCommand& cmd);
void GetKeyFieldNames(PoolerCommand& cmd);
void OpenDatasets(PoolerCommand& cmd);

}  // namespace duna::pooler
