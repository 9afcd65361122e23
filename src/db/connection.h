#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db_error.h"
#include "db/value.h"

namespace Firebird {
class ITransaction;
}

namespace duna::db {

// What a connection attaches with. The location is handed to the client exactly as
// written: "server:path" or "server/port:path" reaches a server, a plain path opens
// the file with the embedded engine. The port is kept as it was read; the location
// alone decides where the connection goes.
struct ConnectionSettings {
  std::string database;
  std::string userName = "SYSDBA";
  std::string password;
  int32_t port = 3050;
  // A server that does not answer the attach within this many seconds fails it
  // (0: the client library's own limit). Also the limit of the other calls that only
  // ask the server whether it is there (liveness checks, detach).
  int32_t connectTimeoutSeconds = 15;
  // A statement still running after this many seconds is cancelled ([DUNA1]
  // StatementTimeoutSec; 0: no limit).
  int32_t statementTimeoutSeconds = 0;
  // Attachments kept open between uses ([DUNA1] Pool); 0: a fresh attachment for
  // every opening, detached at closing.
  int32_t poolSize = 8;

  // The limit of the calls bounded by the connect time-out, in seconds.
  int32_t waitSeconds() const { return connectTimeoutSeconds > 0 ? connectTimeoutSeconds : 15; }

  // Attachments made with equal settings are interchangeable (the pool's key).
  bool sameAttachment(const ConnectionSettings& o) const {
    return database == o.database && userName == o.userName && password == o.password && port == o.port;
  }
};

// The end of the program's use of the database: the client library closes what is
// still open and ends its own threads, waiting at most `timeout`, here instead of in
// its handlers of exit(). Nothing may use the client afterwards. False when it could
// not finish in time.
bool shutdownClientLibrary(std::chrono::milliseconds timeout);

// Firebird's description of one result column.
struct Column {
  std::string name;      // the column's name in the result (its alias)
  std::string relation;  // table it comes from, empty for an expression
  std::string field;     // column of that table
  unsigned type = 0;     // Firebird SQL type without the nullable bit: SQL_LONG (496), SQL_VARYING (448)...
  int subType = 0;       // 1 NUMERIC / 2 DECIMAL for scaled integers; 1 text for blobs
  unsigned length = 0;   // bytes in the message (text: characters times bytes per character)
  int scale = 0;         // negative for NUMERIC/DECIMAL
  bool nullable = true;
  unsigned charSet = 0;  // character set id of the value as delivered (UTF8 is 4, OCTETS 1)
};

using Row = std::vector<Value>;

struct ResultSet {
  std::vector<Column> columns;
  std::vector<Row> rows;
  // Index of a column by name, without regard to case; -1 when there is none.
  int columnIndex(std::string_view name) const;
};

using Params = std::vector<std::pair<std::string, Value>>;

// How large a fetched BLOB may be, and the failure past it.
struct ValueLimit {
  size_t bytes = SIZE_MAX;
  std::string message;
};

// Takes a query's rows as they are fetched, instead of the query holding them all.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, before the first row (also when there is none).
  virtual void columns(const std::vector<Column>& columns) = 0;
  // What was handed so far does not count: the statement runs again from its start
  // (columns() comes again). Asked when a query that read in a read-only transaction
  // turned out to write, and runs again in a read-write one. False: what was handed
  // cannot be taken back, and the query fails instead.
  virtual bool restart() { return false; }
  // Each row in turn; the sink may take its values (the row is refilled afterwards).
  virtual void row(Row& row) = 0;
};
// The refusal of a statement that would commit, roll back or start a transaction.
inline constexpr std::string_view kTransactionControlRefused =
    "Transaction control statements (COMMIT, ROLLBACK, SET TRANSACTION) cannot be run here: "
    "the server starts, commits and rolls back the transaction of each command itself";
// The failure of a connection whose kept attachment the server did not answer in time
// (followed by the number of seconds).
inline constexpr std::string_view kServerSilent = "The database server did not answer within ";

// One attachment to a Firebird database, opened by the first statement that needs it.
//
// Each time it opens, the hook fills in the settings afresh (nothing is kept from the
// previous opening); with a pool in the settings the attachment is borrowed from the
// AttachmentPool and given back at closing. A failed opening leaves it closed and the next statement tries
// again. The connection character set is UTF8: texts go in and come out as UTF-8.
//
// Transactions: a statement run while no transaction is open runs in one of its own
// that commits as soon as the statement is done (a query once all its rows are
// fetched) and rolls back if it fails. startTransaction() opens one that statements
// then share until commit() or rollback(). close() commits a transaction still open.
// Isolation is read committed.
//
// A kept attachment comes from the pool with a read-only read-committed transaction
// already started. A query (open, openFirst) run while no transaction is open is
// prepared there, and when Firebird's own statement type says it is a plain SELECT it
// runs there too: its prepare and its execute with the first fetch are then its only
// round trips. Anything else, and a SELECT that Firebird refuses there because it
// writes (a selectable procedure that inserts), runs in a read-write transaction of
// its own as above. The pool commits the read-only transaction (ending its context
// variables, its delete-rows temporary rows and its monitoring snapshot) and starts
// the next one after the attachment came back, before it lends it again.
//
// A kept attachment that the pool lends is not asked first whether the server still
// has it: its first call (a transaction's start, or a query's prepare: when that
// fails, the server is asked whether it still has the attachment) tells, and one that
// the server dropped is replaced by a fresh attachment then, once, before anything
// ran.
//
// Time limits: the attach and that first call on a kept attachment end within the
// connect time-out; with a statement time limit, every call on the server (prepare,
// execute, fetch, commit, rollback) still running at the limit is cancelled, and the
// call fails with the database's cancel message (see Watchdog). An attachment on which
// a call was cancelled is not kept.
//
// A connection is used by one thread at a time.
class Connection {
 public:
  using BeforeConnect = std::function<void(ConnectionSettings&)>;

  explicit Connection(BeforeConnect hook);
  ~Connection();  // closes; a failure there is swallowed
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const;
  void open();   // no-op when open; throws DbError with the client's message
  // Commits an open transaction, then gives the attachment back to the pool (settings
  // with a pool; the pool checks its session state before it lends it again) or
  // detaches it.
  void close();
  // For a connection kept open across uses (the application-wide one): when the
  // server dropped its attachment (restart, link cut), it is closed here so that the
  // next statement attaches afresh, with the settings of that moment. One round trip.
  // Does nothing while a transaction is open. Never throws.
  void refresh();

  bool inTransaction() const;
  void startTransaction();  // DbError when one is already open
  // One whose lock waits (a row another transaction is changing) end after this many
  // seconds with the database's lock time-out error.
  void startTransaction(int lockTimeoutSeconds);
  // Wait: a statement that meets a row another transaction holds waits for it.
  // NoWait: it fails at once with DbLockConflict.
  enum class LockWait { Wait, NoWait };
  void startTransaction(LockWait wait);
  // One that only reads (read committed: each statement sees what is committed when it
  // runs), for a reader that keeps it open across many statements.
  void startReadOnlyTransaction();
  void commit();
  void rollback();
  // The end of an event's writes: commits if a transaction is open.
  void commitIfOpen();

  // The statements kept with the pooled attachment (Query::keepWithAttachment) are for
  // tables whose formats read `formats` (as the caller reads them, in its transaction):
  // when they were prepared under other formats (another attachment altered a table)
  // they are released, and prepared again as they are used. Nothing on an attachment
  // not lent by the pool.
  void keepStatementsFor(std::string_view formats);

  // The settings of the current (or last) opening.
  const ConnectionSettings& openedWith() const;

  // A statement in one call.
  void execute(std::string_view sql, const Params& params = {});
  // A query in one call: all rows fetched.
  ResultSet query(std::string_view sql, const Params& params = {});

  struct Impl;

 private:
  template <class Start>
  void begin(Start&& start);
  // The loan's attachment failed its first call: the server dropped it. It is replaced
  // by a fresh one (with no read-only transaction); `silent`: the server did not answer,
  // and the call fails with kServerSilent.
  void replaceDropped(bool silent);
  // Whether the server answers on the attachment within the connect time-out.
  bool stillThere();
  friend class Query;
  std::unique_ptr<Impl> impl_;
};

// A statement text with named parameters (":NAME", without regard to case; a name used
// twice binds one value). It is prepared at its first run and kept prepared while the
// connection stays open and the text is unchanged.
class Query {
 public:
  explicit Query(Connection& conn, std::string_view sql = {});
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Replaces the text: parameter values, the prepared statement and the rows go.
  void setSql(std::string_view sql);
  const std::string& sql() const { return sql_; }

  // The parameter names of the text, upper case, in order of first use.
  const std::vector<std::string>& paramNames() const;
  bool hasParam(std::string_view name) const;
  // Sets the value of a parameter of the text; DbError for a name the text lacks.
  void setParam(std::string_view name, Value value);
  void setParams(const Params& params);

  // Prepares the text now (a statement's own transaction when none is open), so that
  // it is known before anything runs; DbError as the database reports it, or for a
  // transaction control statement.
  void prepare();
  // Whether the prepared statement changes metadata (DDL).
  bool changesMetadata() const;

  // Runs the statement. Every parameter of the text needs a value (null is a value).
  void execute();
  // Runs the statement and fetches all its rows.
  void open();
  // Runs the statement and hands its rows to `sink` as they are fetched; rows()
  // stays empty. A failure of the sink ends the fetch and is passed on.
  void open(RowSink& sink);
  // Runs the statement and fetches its first row only (a cursor is closed after it,
  // whatever it would still give): what a client's statement returns costs one row.
  void openFirst();
  // A BLOB value larger than `bytes` fails the fetch with DbError(message) as soon as
  // that much of it has been read, instead of being read whole (other values are
  // bounded by their column's size).
  void limitValues(size_t bytes, std::string message);

  // Rows the last run changed (asked of the database on demand: one round trip).
  int64_t rowsAffected();
  const ResultSet& result() const { return result_; }
  const std::vector<Column>& columns() const { return result_.columns; }
  const std::vector<Row>& rows() const { return result_.rows; }
  ResultSet takeResult() { return std::move(result_); }

  // Drops the rows and the prepared statement; the text and values stay.
  void close();

  // For the server's own fixed texts that name every column they use (never `*`): on
  // a pooled attachment, the statement prepared in a transaction of the connection is
  // kept with the attachment for its next borrowers (until it has been idle for a
  // while, see AttachmentPool) instead of being prepared again by each. Never for a
  // client's SQL.
  void keepWithAttachment() { keepWithAttachment_ = true; }

  struct Prepared;

 private:
  void run(bool fetch, RowSink* sink = nullptr, size_t maxRows = SIZE_MAX);
  void ensurePrepared(Firebird::ITransaction* tra = nullptr);
  // Prepares the text in the read-only transaction lent with the attachment (when there
  // is one): whether it is a plain SELECT, which may read there.
  bool preparedForReading();
  template <class F>
  void inTransaction(F&& work, bool mayRead = false);

  Connection& conn_;
  std::string sql_;
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
  std::vector<Value> values_;    // by index of parsed names
  std::vector<bool> assigned_;
  std::unique_ptr<Prepared> prepared_;
  ResultSet result_;
  std::optional<int64_t> rowsAffected_;
  bool ran_ = false;
  ValueLimit valueLimit_;
  bool keepWithAttachment_ = false;
};

}  // namespace duna::db
