#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "service/event_params.h"

namespace duna::pooler {

// Reads a parameter list text: parameter JSON objects joined by ", " with no enclosing
// brackets (read as the elements of a JSON array). Members are taken by position: the
// 2nd gives the direction, the 3rd the encoded flag, the 4th the value type, and the
// 5th member's name (lower-cased) the name and its value the value. An empty or blank
// text is an empty list. Throws std::runtime_error when the text is not such a list.
std::vector<Param> readParamList(std::string_view text);

// The statement parameter name of a list entry: its name without its first comma.
std::string statementParamName(const Param& p);

// The database value of a parameter, converted by its value type: integers from
// decimal text, float and decimal types with D read as the decimal mark, date-times
// from seconds since 1899-12-30 (or a "yyyy-mm-dd[ hh:nn:ss]" text), bytes from
// Base64 (null when there is none), texts as they are (null when empty), booleans
// from true/false/1/0; no value binds null. Throws std::runtime_error with a clear
// message when the value does not convert.
db::Value paramValue(const Param& p);

// Binds every parameter whose name the statement uses; the others are left out.
void bindParams(db::Query& query, const std::vector<Param>& params);

}  // namespace duna::pooler
