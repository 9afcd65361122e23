#pragma once
#include <cstdint>
#include <vector>

#include "db/watchdog.h"

namespace Firebird {
class IAttachment;
class IStatement;
}

namespace duna::db {

// An attachment that the pool keeps, with what it keeps prepared on it for the check
// of its session state. The statements belong to the attachment.
struct KeptAttachment {
  Firebird::IAttachment* att = nullptr;
  Firebird::IStatement* stateRead = nullptr;  // the monitoring read, when this one carried it
  Firebird::IStatement* tempRows = nullptr;   // the count of its own temporary rows
  int64_t id = 0;                             // its MON$ATTACHMENT_ID (0: not asked yet)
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
std::vector<SessionState> checkSessionState(std::vector<KeptAttachment>& atts, Watchdog& watchdog,
                                            int timeoutSeconds);

// Releases the statements kept on an attachment (before it is detached).
void releaseStatements(KeptAttachment& kept);

}  // namespace duna::db
