#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "screens/screen_settings.h"

namespace duna::screens {

// Every change of what a screen shows (an item put on it, made ready or not ready
// again, anything else a screen's page draws) is noted by a row of DUNA_TELA_MUDANCA,
// written in the same transaction as the change, so that the live feed of every
// process sees that the screen moved by one short query, and reads its cards only then:
//
//   DUNA_TELA_MUDANCA: one row per change
//     ID      BIGINT     from the sequence DUNA_TELA_MUDANCA_ID
//     TELA    the screen's name as [TELAS] writes it
//     QUANDO  TIMESTAMP  when it was noted (the database server's clock)
//
// Rows are only ever inserted by writers (two writers never wait for each other); the
// feed deletes those older than kKeptChanges.

// Notes a change of the screen, in the connection's open transaction (or in one of its
// own when none is open). Every writer of a screen's state calls it.
void noteScreenChanged(db::Connection& conn, std::string_view screen);

// What the feed reads each round: per screen, the number of changes noted after the
// change `after` (an ID). A count that moved means the screen changed.
using ChangeCounts = std::map<std::string, int64_t, std::less<>>;
ChangeCounts changeCounts(db::Query& counts, int64_t after);
// The SQL of that query (one parameter, :AFTER), for a db::Query kept prepared.
extern const std::string_view kChangeCountsSql;
// An ID below which every change is older than kSettled: transactions that noted one
// have long ended, so no change below it can still appear.
int64_t settledChange(db::Connection& conn);
// Deletes the changes older than kKeptChanges (in a transaction of its own that waits
// for nothing: another process doing the same wins).
void dropOldChanges(db::Connection& conn);

// Why the database cannot hold the screen's name in its tables (longer than
// kNameChars characters, or a character its character set lacks), as the database says
// it; nullopt when it can. One short query.
inline constexpr size_t kNameChars = 120;
std::optional<std::string> screenNameProblem(db::Connection& conn, std::string_view name);

inline constexpr int kSettledMinutes = 10;
inline constexpr int kKeptChangesMinutes = 60;

// Whether a change of the screen `changed` is a change of the screen `watched` (drawn
// as `view` says) too: the screen itself, or any station for an expo.
bool changeConcerns(const ScreenView& view, std::string_view watched, std::string_view changed);

}  // namespace duna::screens
