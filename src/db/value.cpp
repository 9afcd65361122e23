/*
 * Converts a nullable value from its stored alternative to the type a caller asks for, and
 * calendar dates to and from day counts. The readings pick a branch by the stored type; asInt32
 * goes through asInt64, and asDateTime through asDouble unless a DateTime is stored. Dates pass
 * through whole day numbers relative to 1970-01-01, which kEpoch shifts to the 1899-12-30 base.
 * Non-empty text that is no number, and bytes read as a number, throw DbError.
 */
#include "db/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "db/db_error.h"

namespace duna::db {

namespace {

constexpr int64_t kTicksPerDay = 86400LL * 10000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here: 1 March gives 0 and 1 April gives (153 + 2) / 5 = 31. Adding -3 wraps
  // in unsigned arithmetic and still comes out right.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Without the last term, day 146096 would give
  // year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// This is -25569.
const int64_t kEpoch = daysFromCivil(1899, 12, 30);

template <class T>
T parseNumber(const std::string& s) {
  T v{};
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  // from_chars accepts no leading plus sign.
  if (b < e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // The test of p refuses trailing text such as "12abc". Blanks alone fail too, whereas callers
  // read an empty string as 0 before coming here.
  if (ec != std::errc() || p != e || b == e) throw DbError("'" + s + "' is not a valid number");
  return v;
}

}  // namespace

DateTime DateTime::fromDays(double days) {
  // Truncation keeps the time positive: -1.25 is day -1 at 06:00, which is 1899-12-29 06:00. For
  // the same reason -0.25 and 0.25 name the same moment.
  double whole = std::trunc(days);
  int64_t ticks = std::llround(std::fabs(days - whole) * kTicksPerDay);
  // Rounding can reach a full day: 1.9999999999 becomes day 2 at 00:00. The carry goes away from
  // zero, so negative values move to the earlier day.
  if (ticks >= kTicksPerDay) {
    ticks -= kTicksPerDay;
    whole += days < 0 ? -1 : 1;
  }
  DateTime t;
  civilFromDays(kEpoch + static_cast<int64_t>(whole), t.year, t.month, t.day);
  t.hour = static_cast<int>(ticks / (3600LL * 10000));
  t.minute = static_cast<int>(ticks / (60LL * 10000) % 60);
  t.second = static_cast<int>(ticks / 10000 % 60);
  t.fraction = static_cast<int>(ticks % 10000);
  return t;
}

double DateTime::toDays() const {
  const double days = static_cast<double>(daysFromCivil(year, month, day) - kEpoch);
  const double time = (((hour * 60.0 + minute) * 60.0 + second) * 10000.0 + fraction) / kTicksPerDay;
  // Mirrors fromDays: 1899-12-29 06:00 gives -1 - 0.25 = -1.25.
  return days >= 0 ? days + time : days - time;
}

// Doubles and date-times are cut towards zero. Text must be a whole number, so "1.5" throws here
// although asDouble reads it.
int64_t Value::asInt64() const {
  return std::visit(
      [](const auto& v) -> int64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return 0;
        else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool>) return v;
        else if constexpr (std::is_same_v<T, double>) return static_cast<int64_t>(v);
        else if constexpr (std::is_same_v<T, std::string>) return v.empty() ? 0 : parseNumber<int64_t>(v);
        else if constexpr (std::is_same_v<T, DateTime>) return static_cast<int64_t>(v.toDays());
        else throw DbError("Bytes cannot be read as a number");
      },
      v_);
}

int32_t Value::asInt32() const {
  const int64_t v = asInt64();
  if (v < INT32_MIN || v > INT32_MAX) throw DbError(std::to_string(v) + " is out of the 32-bit integer range");
  return static_cast<int32_t>(v);
}

double Value::asDouble() const {
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return 0;
        else if constexpr (std::is_same_v<T, double>) return v;
        else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool>) return static_cast<double>(v);
        else if constexpr (std::is_same_v<T, std::string>) return v.empty() ? 0 : parseNumber<double>(v);
        else if constexpr (std::is_same_v<T, DateTime>) return v.toDays();
        else throw DbError("Bytes cannot be read as a number");
      },
      v_);
}

std::string Value::asString() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return {};
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, Bytes>) return v.data;
        else if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
        else if constexpr (std::is_same_v<T, double>) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.15g", v);
          return buf;
        } else if constexpr (std::is_same_v<T, DateTime>) {
          char buf[40];
          // The fraction of a second is left out of the text.
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", v.year, v.month, v.day, v.hour, v.minute,
                        v.second);
          return buf;
        } else return std::to_string(v);
      },
      v_);
}

DateTime Value::asDateTime() const {
  if (const auto* t = std::get_if<DateTime>(&v_)) return *t;
  // Null becomes 1899-12-30 00:00, and the text "1.5" becomes 1899-12-31 12:00.
  return DateTime::fromDays(asDouble());
}

}  // namespace duna::db
