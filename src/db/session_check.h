#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/watchdog.h"

namespace Firebird {
class IAttachment;
class IStatement;
class ITransaction;
}

namespace duna::db {

// An attachment that the pool keeps, with what it keeps prepared on it for the check
// of its session state, and the read-only read-committed transaction that its next
// borrower's plain queries read in (started before the borrower comes, ended after it
// gave the attachment back, both by the pool's checker). The statements and the
// transaction belong to the attachment.
struct KeptAttachment {
  Firebird::IAttachment* att = nullptr;
  Firebird::IStatement* stateRead = nullptr;  // the monitoring read, when this one carried it
  Firebird::IStatement* tempRows = nullptr;   // the count of its own temporary rows
  int64_t id = 0;                             // its MON$ATTACHMENT_ID (0: not asked yet)
  Firebird::ITransaction* reading = nullptr;  // the borrower's read-only transaction (none: not started)
  bool readingUsed = false;                   // a statement was prepared or ran in it
  // The server's own fixed statements (order posting) kept prepared with the
  // attachment, by their text, for its next borrowers. Released once the attachment
  // has been idle for kStatementsIdle: a prepared statement keeps another
  // attachment's DROP TABLE / DROP INDEX of its tables from committing.
  std::vector<std::pair<std::string, Firebird::IStatement*>> statements;
  // What the borrower found of its tables' formats when they were prepared: another
  // attachment's ALTER TABLE changes it, and they are prepared again.
  std::string statementsFormats;
};

enum class SessionState {
  Clean,     // no session state: it may serve another request
  NotClean,  // state left behind, or a check that failed: not to be kept
  Silent,    // the server did not answer within the time limit (frozen, unreachable)
};

// The session state of attachments that came back from their borrowers (no
// transaction open on them, none of them in use meanwhile): USER_SESSION context
// variables and rows in preserve-rows temporary tables.
//
// One read of the monitoring tables, in a fresh read-only transaction on one of them,
// lists the context variables of every attachment of the group (the monitoring
// snapshot costs the server more the more attachments it has, so one snapshot serves
// them all), and whether the database has any preserve-rows temporary table (listed
// afresh). Only when it has are the temporary tables of each attachment counted, on
// that attachment. Every call is bounded by `timeoutSeconds`; once one is not
// answered the rest are Silent. Any failure counts as state left behind.
//
// Before the read, the read-only transaction that the borrower used is committed:
// with it go its USER_TRANSACTION context variables, the rows of its delete-rows
// temporary tables and its monitoring snapshot. Every clean attachment then gets a
// fresh one for its next borrower (one whose start fails is not clean).
std::vector<SessionState> checkSessionState(std::vector<KeptAttachment>& atts, Watchdog& watchdog,
                                            int timeoutSeconds);

// Ends the read-only transaction that the attachment's borrower used (when it used it)
// and starts the next one, each call within `timeoutSeconds`: what the transaction held
// (USER_TRANSACTION context variables, delete-rows temporary rows, the monitoring
// snapshot) goes with it. False when either failed: the attachment is not to be kept.
bool renewReading(KeptAttachment& kept, Watchdog& watchdog, int timeoutSeconds);

// Frees the fixed statements kept with the attachment (the next call to the server
// carries the frees: see AttachmentPool).
void releaseFixedStatements(KeptAttachment& kept);

// Releases the statements kept on an attachment and ends its read-only transaction
// (before it is detached; the caller bounds the time).
void releaseStatements(KeptAttachment& kept);

}  // namespace duna::db
