#pragma once
#include <string_view>

#include "db/connection.h"

namespace duna::pooler {

// Whether a client's statement text may leave session state on the attachment (USER_SESSION
// context variables, rows of preserve-rows temporary tables). Checking the attachment
// itself means a monitoring snapshot, which every attachment of the database has to
// serve; so it is asked only when something could have left such state: a text that
// sets context variables or runs dynamic SQL, or a database whose own code (procedures,
// functions, triggers, package bodies) does, or hides its source, or that has
// preserve-rows temporary tables. What the database holds is read once and kept for
// 30 s per database; statements that change metadata drop it (forgetSessionCode).
bool mayLeaveSessionState(db::Connection& conn, std::string_view sql);
void forgetSessionCode();

}  // namespace duna::pooler
