/*
 * Keeps a table of typed fields in memory and converts between the kinds of value a field can
 * hold. Rows lie one after another in the flat vector values_, so a value sits at row * field
 * count + field; that is why fields can be changed only while the table is closed. Callers add
 * fields, call open(), then append() a row and set its values; cursor_ and eof_ carry the current
 * position. setValue converts to the class of the field's type on the way in, and the typed reads
 * convert again on the way out, both through the valueAs functions, which rest on the number and
 * date parsers at the top.
 */
#include "dataset/mem_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "base/text_codec.h"

namespace duna {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Replaces the first "%s" only, so a name that itself contains "%s" is put in unchanged. A pattern
// without one is returned as it is.
std::string withName(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, name);
  return out;
}

[[noreturn]] void failInteger(std::string_view text) {
  throw std::runtime_error("'" + std::string(text) + "' is not a valid integer value");
}
[[noreturn]] void failFloat(std::string_view text) {
  throw std::runtime_error("'" + std::string(text) + "' is not a valid floating point value");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits a decimal number text into its parts; false when it is not one.
struct NumberParts {
  bool negative = false;
  // Views into the text given to splitNumber, valid as long as that text is.
  std::string_view intDigits, fracDigits;
  long exponent = 0;
  // Set when more exponent digits follow a value above 100000. From there on the exponent stops
  // growing, so it cannot overflow a 32-bit long.
  bool hugeExponent = false;
};
bool splitNumber(std::string_view s, NumberParts& p) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) p.negative = s[i++] == '-';
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  p.intDigits = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    p.fracDigits = s.substr(start, i - start);
  }
  // One side of the point may be empty, as in "5." or ".5", but not both.
  if (p.intDigits.empty() && p.fracDigits.empty()) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negExp = s[i++] == '-';
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) {
      if (p.exponent > 100000) p.hugeExponent = true;
      else p.exponent = p.exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (negExp) p.exponent = -p.exponent;
  }
  // Anything left over makes the text invalid; blanks must have been trimmed by the caller.
  return i == s.size();
}

// Proleptic Gregorian day numbers (days from 1970-01-01).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end. 1970-01-01 thus counts
  // as month 10 of 1969.
  y -= m <= 2;
  // Division in C++ truncates toward zero, so negative years are shifted to round down to their
  // 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * month + 2) / 5 gives the days before a month counted from March. For 1970-01-01 that is
  // 1532 / 5 = 306; with yoe = 369 doe becomes 135080, and 4 * 146097 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// The inverse of daysFromCivil, with the same March-based year and 146097-day eras.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365. Day 0 gives doe = 135080, so (135080 -
  // 92 + 3) / 365 = 369, and with era 4 the March-based year is 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, which turns 1969 back into 1970.
  y += m <= 2;
}
constexpr int64_t kEpochOffset = 25569;  // days from 1899-12-30 to 1970-01-01

// Parses "yyyy-mm-dd", optionally followed by " hh:nn[:ss[.zzz]]".
std::optional<DateTime> parseDateTime(std::string_view s) {
  // Reads exactly `len` digits at a fixed place; a sign, a blank or a text that is too short gives
  // false.
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (!isDigit(s[i])) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
  // The length test stands before the first direct index, as s[4] and s[7] must exist.
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  size_t at = 10;
  if (at < s.size()) {
    if ((s[at] != ' ' && s[at] != 'T') || !num(at + 1, 2, h) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !num(at + 4, 2, mi))
      return std::nullopt;
    // `at` goes from 10 to 16 after "hh:nn" and to 19 after ":ss". Milliseconds need exactly three
    // digits, so a full text is 23 characters long.
    at += 6;
    if (at < s.size()) {
      if (s[at] != ':' || !num(at + 1, 2, sec)) return std::nullopt;
      at += 3;
      if (at < s.size()) {
        if (s[at] != '.' || !num(at + 1, 3, ms) || at + 4 != s.size()) return std::nullopt;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  }
  return encodeDateTime(y, mo, d, h, mi, sec, ms);
}

std::optional<double> numberOf(const FieldValue& v) {
  // The numbers are positions in the FieldValue variant: 0 null, 1 text, 2 integer, 3 float, 4
  // decimal, 5 boolean, 6 date, 7 bytes. The other switches here use the same ones, so reordering
  // the variant would break them all.
  switch (v.index()) {
    case 2: return static_cast<double>(std::get<int64_t>(v));
    case 3: return std::get<double>(v);
    case 4: return std::get<Decimal>(v).toDouble();
    case 6: return std::get<DateTime>(v).days;
    case 1: {
      try {
        return strToFloat(std::get<std::string>(v));
      } catch (const std::runtime_error&) {
        // Text that is no number is not an error here; sameValue then compares the two values as
        // text.
        return std::nullopt;
      }
    }
    default: return std::nullopt;
  }
}

// Null equals nothing, not even another null. Two texts are compared as text, so "1" and "1.0"
// differ, while the integer 1 equals the text "1.0" through numberOf.
bool sameValue(const FieldValue& a, const FieldValue& b) {
  if (a.index() == 0 || b.index() == 0) return false;
  // Integers are compared directly because a double cannot tell neighbours above 2^53 apart.
  if (a.index() == 2 && b.index() == 2) return std::get<int64_t>(a) == std::get<int64_t>(b);
  if (a.index() != 1 || b.index() != 1) {
    auto x = numberOf(a), y = numberOf(b);
    if (x && y) return *x == *y;
  }
  return valueAsString(a) == valueAsString(b);
}

// value() returns a reference, so the null it hands out for an empty table has to outlive the
// call.
const FieldValue kNull{};

}  // namespace

// ---- numbers and dates ---------------------------------------------------------------

int64_t strToInt64(std::string_view text) {
  std::string_view s = trimBlanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) failInteger(text);
  uint64_t v = 0;
  // The negative range reaches one further, so the magnitude 9223372036854775808 is accepted only
  // behind a minus sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (!isDigit(c)) failInteger(text);
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so v stays within the limit and never wraps.
    if (v > (limit - d) / 10) failInteger(text);
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic also covers 2^63, whose positive counterpart does not fit in
  // int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int32_t strToInt32(std::string_view text) {
  int64_t v = strToInt64(text);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) failInteger(text);
  return static_cast<int32_t>(v);
}

double strToFloat(std::string_view text) {
  std::string_view s = trimBlanks(text);
  NumberParts parts;
  // Checked first because from_chars would also take "inf" and "nan" and would stop quietly before
  // trailing text. Success also means that s is not empty, which front() below needs.
  if (!splitNumber(s, parts)) failFloat(text);
  // from_chars does not accept a leading plus sign.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    // Underflow to zero is a valid reading; overflow is not.
    if (ec == std::errc::result_out_of_range && parts.exponent < 0) return 0.0;
    failFloat(text);
  }
  return v;
}

// Builds one plain notation, without exponent or needless zeros, from the digits and the place of
// the point. "12.50" gives digits "1250", point 2 and 3 significant digits, hence "12.5"; "12e3"
// has point 5 and becomes "12000".
std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::string_view s = trimBlanks(text);
  NumberParts p;
  if (!splitNumber(s, p)) return std::nullopt;
  std::string digits;
  digits.reserve(p.intDigits.size() + p.fracDigits.size());
  digits.append(p.intDigits).append(p.fracDigits);
  size_t lead = digits.find_first_not_of('0');
  // Comes before the exponent test, so zero with a huge exponent is still zero; the sign of a
  // negative zero is dropped as well.
  if (lead == std::string::npos) return Decimal();  // zero, whatever its exponent
  if (p.hugeExponent) return std::nullopt;
  // Position of the decimal point relative to the first significant digit.
  long point = static_cast<long>(p.intDigits.size()) + p.exponent - static_cast<long>(lead);
  digits.erase(0, lead);
  size_t trail = digits.find_last_not_of('0');
  long significant = static_cast<long>(trail) + 1;
  long intCount = point > 0 ? point : 0;
  long fracCount = significant > point ? significant - point : 0;
  // Checked before the text is built, so a large exponent cannot make it allocate a long run of
  // zeros.
  if (intCount + fracCount > static_cast<long>(kMaxDigits) || -point > static_cast<long>(kMaxDigits))
    return std::nullopt;
  std::string out;
  if (p.negative) out += '-';
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, 0, static_cast<size_t>(significant));
  } else if (point >= significant) {
    out.append(digits, 0, static_cast<size_t>(significant));
    out.append(static_cast<size_t>(point - significant), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), static_cast<size_t>(significant - point));
  }
  Decimal d;
  d.text_ = std::move(out);
  return d;
}

Decimal Decimal::fromDouble(double value) {
  if (!std::isfinite(value)) throw std::runtime_error("'" + formatFloat(value) + "' is not a valid BCD value");
  // Goes through formatFloat, so the decimal gets the at most 15 digits shown for the value (0.1
  // becomes "0.1") and not its exact binary expansion.
  auto d = parse(formatFloat(value));
  if (!d) throw std::runtime_error("'" + formatFloat(value) + "' is not a valid BCD value");
  return *d;
}

double Decimal::toDouble() const {
  double v = 0;
  std::from_chars(text_.data(), text_.data() + text_.size(), v);
  return v;
}

// Writes at most 15 significant digits at `out` and returns the end, without a terminating zero;
// the caller provides the room. Exponents from -4 to 14 are written in plain notation, others with
// "E".
char* writeFloat(char* out, double value, char decimalMark) {
  if (value == 0) {  // also -0
    *out = '0';
    return out + 1;
  }
  if (!std::isfinite(value)) {
    std::string_view name = std::isnan(value) ? "NAN" : value < 0 ? "-INF" : "INF";
    return std::copy(name.begin(), name.end(), out);
  }
  // Fast path: a value that is a whole number of ten-thousandths or coarser, below
  // 1E15 once scaled. Such a value lies within one rounding step of that decimal, far
  // closer than half a unit of the 15th digit, so these are exactly its 15 digits.
  {
    static constexpr double kScale[] = {1, 10, 100, 1000, 10000};
    const double a = std::fabs(value);
    for (int k = 0; k < 5; ++k) {
      const double x = a * kScale[k];
      // x only grows with k, so once the limit is reached no later scale can fit either.
      if (!(x < 1e15)) break;
      const auto n = static_cast<uint64_t>(x);  // exact below 1E15
      // A cast that loses something means this scale leaves a fraction. 3.0625 fails at 1000
      // (3062.5) and fits at 10000, giving whole 3 and fraction 625.
      if (static_cast<double>(n) != x) continue;
      uint64_t whole = n, fraction = 0;
      switch (k) {  // constant divisors
        case 1: whole = n / 10, fraction = n % 10; break;
        case 2: whole = n / 100, fraction = n % 100; break;
        case 3: whole = n / 1000, fraction = n % 1000; break;
        case 4: whole = n / 10000, fraction = n % 10000; break;
        default: break;
      }
      if (value < 0) *out++ = '-';
      out = std::to_chars(out, out + 20, whole).ptr;
      if (fraction == 0) return out;
      *out++ = decimalMark;
      // `digits` starts at k, not at the length of the fraction, so zeros behind the mark survive:
      // 625 with k = 4 is filled from the right as "0625". Trimming trailing zeros ends because a
      // zero fraction has already returned.
      int digits = k;
      while (fraction % 10 == 0) fraction /= 10, --digits;
      for (int i = digits - 1; i >= 0; --i, fraction /= 10) out[i] = static_cast<char>('0' + fraction % 10);
      return out + digits;
    }
  }
  // The shortest digits that read back as the value; when they need more than 15
  // significant digits, the value rounded to 15.
  char buf[48];
  char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  char* e = std::find(buf, end, 'e');
  // The characters before "e", less the sign and the point. The point is present only when more
  // than one digit is: "1.5e+00" counts 2, "5e-07" counts 1.
  size_t mantissaDigits = static_cast<size_t>(e - buf) - (buf[0] == '-') - (e - buf > 2 + (buf[0] == '-'));
  // Subnormal values carry fewer than 15 digits of precision: their shortest form can
  // differ from the 15-digit rounding.
  if (mantissaDigits > 15 || std::fabs(value) < std::numeric_limits<double>::min()) {
    // Precision 14 means one digit before the point and 14 behind it. 1/3 needs 16 digits in
    // shortest form and is printed again as 3.33333333333333e-01.
    end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14).ptr;
    e = std::find(buf, end, 'e');
  }
  int exponent = 0;
  // from_chars reads a minus sign but no plus sign, so a "+" after the "e" is stepped over.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  char digits[24];
  // Collects the bare digits without sign and point, then drops trailing zeros but keeps at least
  // one digit.
  size_t n = 0;
  for (const char* p = buf; p < e; ++p)
    if (*p >= '0' && *p <= '9') digits[n++] = *p;
  while (n > 1 && digits[n - 1] == '0') --n;
  if (value < 0) *out++ = '-';
  // Scientific form has one digit before the mark and an exponent without plus sign or padding, as
  // in "1E20" or "1.5E-7".
  if (exponent < -4 || exponent >= 15) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = decimalMark;
      out = std::copy(digits + 1, digits + n, out);
    }
    *out++ = 'E';
    return std::to_chars(out, out + 8, exponent).ptr;
  }
  if (exponent < 0) {
    *out++ = '0';
    *out++ = decimalMark;
    // 0.00125 has exponent -3 and digits "125", so two zeros go between the mark and the digits.
    out = std::fill_n(out, -exponent - 1, '0');
    return std::copy(digits, digits + n, out);
  }
  // The mark falls after exponent + 1 digits: 1234.56789 has exponent 3, so four digits stand
  // before it. With too few digits the gap is filled with zeros.
  size_t intDigits = static_cast<size_t>(exponent) + 1;
  if (n <= intDigits) {
    out = std::copy(digits, digits + n, out);
    return std::fill_n(out, intDigits - n, '0');
  }
  out = std::copy(digits, digits + intDigits, out);
  *out++ = decimalMark;
  return std::copy(digits + intDigits, digits + n, out);
}

std::string formatFloat(double value) {
  char buf[kMaxFloatChars];
  // The mark is fixed to "." because Decimal::fromDouble parses this text again.
  return std::string(buf, writeFloat(buf, value, '.'));
}

DateTime encodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  double days = static_cast<double>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                                    kEpochOffset);
  // The time is a fraction of a day added forward, before the epoch as well. 1970-01-01 12:00 is
  // 25569.5, and 1899-12-29 06:00 is -1 + 0.25 = -0.75.
  double fraction = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms) / 86400000.0;
  return DateTime{days + fraction};
}

std::string dateTimeToString(DateTime value) {
  // Keeps llround and the calendar arithmetic within range; such values are shown as plain
  // numbers.
  if (!std::isfinite(value.days) || std::fabs(value.days) > 1e9) return formatFloat(value.days);
  // Rounding to whole milliseconds comes before the split, so a value just short of midnight moves
  // to the next day instead of showing 60 seconds.
  auto totalMs = static_cast<int64_t>(std::llround(value.days * 86400000.0));
  // Rounds down for negative values too, which keeps msOfDay from 0 to 86399999. -0.75 is
  // -64800000 ms, giving day -1 and 21600000 ms, or 06:00.
  int64_t day = totalMs >= 0 ? totalMs / 86400000 : -((-totalMs + 86399999) / 86400000);
  int64_t msOfDay = totalMs - day * 86400000;
  int64_t y;
  unsigned m, d;
  civilFromDays(day - kEpochOffset, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(msOfDay / 3600000), static_cast<int>(msOfDay / 60000 % 60),
                        static_cast<int>(msOfDay / 1000 % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (msOfDay % 1000) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(msOfDay % 1000));
    out += buf;
  }
  return out;
}

// ---- value classes and conversions ---------------------------------------------------

ValueClass valueClassOf(DataType type) {
  switch (type) {
    case DataType::Smallint:
    case DataType::Integer:
    case DataType::Word:
    case DataType::AutoInc:
    case DataType::Largeint:
    case DataType::LongWord:
    case DataType::Shortint:
    case DataType::Byte:
      return ValueClass::Integer;
    case DataType::Boolean:
      return ValueClass::Boolean;
    case DataType::Float:
    case DataType::Currency:
    case DataType::Extended:
    case DataType::Single:
      return ValueClass::Float;
    case DataType::BCD:
    case DataType::FMTBcd:
      return ValueClass::Decimal;
    case DataType::Date:
    case DataType::Time:
    case DataType::DateTime:
    case DataType::TimeStamp:
      return ValueClass::DateTime;
    case DataType::Bytes:
    case DataType::VarBytes:
    case DataType::Blob:
    case DataType::Graphic:
    case DataType::ParadoxOle:
    case DataType::DBaseOle:
    case DataType::TypedBinary:
    case DataType::Cursor:
    case DataType::DataSet:
    case DataType::OraBlob:
    case DataType::OraClob:
    case DataType::Params:
    case DataType::Stream:
      return ValueClass::Bytes;
    default:
      return ValueClass::Text;
  }
}

int64_t valueAsInteger(const FieldValue& v) {
  switch (v.index()) {
    case 0: return 0;
    case 1: return strToInt64(std::get<std::string>(v));
    case 2: return std::get<int64_t>(v);
    case 5: return std::get<bool>(v) ? 1 : 0;
    case 7: return strToInt64(std::get<Bytes>(v).data);
    default: {
      // Dates drop their time part toward zero, while other numbers round to the nearest integer,
      // with halves going to the even one in the default rounding mode: 2.5 gives 2, 3.5 gives 4.
      double d = v.index() == 6 ? std::trunc(std::get<DateTime>(v).days) : std::nearbyint(valueAsFloat(v));
      // Written as a negated range test so that NaN fails too. The upper bound is exclusive
      // because 2^63 itself does not fit in int64_t.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) failInteger(valueAsString(v));
      return static_cast<int64_t>(d);
    }
  }
}

double valueAsFloat(const FieldValue& v) {
  switch (v.index()) {
    case 0: return 0;
    case 1: return strToFloat(std::get<std::string>(v));
    case 2: return static_cast<double>(std::get<int64_t>(v));
    case 3: return std::get<double>(v);
    case 4: return std::get<Decimal>(v).toDouble();
    case 5: return std::get<bool>(v) ? 1 : 0;
    case 6: return std::get<DateTime>(v).days;
    default: return strToFloat(std::get<Bytes>(v).data);
  }
}

// Null gives an empty text, so a caller who must tell the two apart has to test the index first.
std::string valueAsString(const FieldValue& v) {
  switch (v.index()) {
    case 0: return {};
    case 1: return std::get<std::string>(v);
    case 2: return std::to_string(std::get<int64_t>(v));
    case 3: return formatFloat(std::get<double>(v));
    case 4: return std::get<Decimal>(v).text();
    case 5: return std::get<bool>(v) ? "True" : "False";
    case 6: return dateTimeToString(std::get<DateTime>(v));
    default: return std::get<Bytes>(v).data;
  }
}

DateTime valueAsDateTime(const FieldValue& v) {
  switch (v.index()) {
    case 0: return {};
    case 6: return std::get<DateTime>(v);
    case 1:
    case 7: {
      std::string text = valueAsString(v);
      // Text must be a written date: the text "45000" is refused, whereas the number 45000 is
      // taken as a day count in the default branch.
      if (auto dt = parseDateTime(trimBlanks(text))) return *dt;
      throw std::runtime_error("'" + text + "' is not a valid date and time");
    }
    default: return DateTime{valueAsFloat(v)};
  }
}

bool valueAsBoolean(const FieldValue& v) {
  switch (v.index()) {
    case 0: return false;
    case 1:
    case 7: {
      std::string text = valueAsString(v);
      std::string_view t = trimBlanks(text);
      // Only these four words count, in either case of letters and with blanks around them; an
      // empty text throws, unlike null, which reads as false.
      if (t == "1" || equalsNoCase(t, "true")) return true;
      if (t == "0" || equalsNoCase(t, "false")) return false;
      throw std::runtime_error("'" + text + "' is not a valid boolean value");
    }
    case 5: return std::get<bool>(v);
    default: return valueAsFloat(v) != 0;
  }
}

FieldValue convertValue(const FieldValue& v, ValueClass to) {
  // Null stays null in each class, so setting null does not turn into 0 or an empty text.
  if (v.index() == 0) return v;
  switch (to) {
    case ValueClass::Text: return valueAsString(v);
    case ValueClass::Integer: return valueAsInteger(v);
    case ValueClass::Float: return valueAsFloat(v);
    case ValueClass::Boolean: return valueAsBoolean(v);
    case ValueClass::DateTime: return valueAsDateTime(v);
    case ValueClass::Bytes: return Bytes{valueAsString(v)};
    case ValueClass::Decimal:
      if (v.index() == 4) return v;
      // These go to Decimal through their text, since an integer above 2^53 would lose digits in a
      // double.
      if (v.index() == 1 || v.index() == 2 || v.index() == 7) {
        std::string text = valueAsString(v);
        if (auto d = Decimal::parse(text)) return *d;
        failFloat(text);
      }
      return Decimal::fromDouble(valueAsFloat(v));
  }
  return v;
}

// ---- TMemTable ----------------------------------------------------------------------

void TMemTable::clearFields() {
  // A changed field count would shift the place of each stored value, hence the refusal on an open
  // table.
  if (active_) throw std::runtime_error("Cannot perform this operation on an open dataset");
  fields_.clear();
}

void TMemTable::addField(FieldDef def) {
  if (active_) throw std::runtime_error("Cannot perform this operation on an open dataset");
  // findField ignores case, so "ID" and "id" count as duplicates.
  if (findField(def.name)) throw std::runtime_error("Duplicate field name '" + def.name + "'");
  fields_.push_back(std::move(def));
}

std::optional<size_t> TMemTable::findField(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (equalsNoCase(fields_[i].name, name)) return i;
  return std::nullopt;
}

size_t TMemTable::fieldIndex(std::string_view name) const {
  if (auto i = findField(name)) return *i;
  throw std::runtime_error(withName(kFieldNotFound, name));
}

void TMemTable::open() {
  // Opening an open table does nothing and keeps its rows.
  if (active_) return;
  values_.clear();
  rows_ = 0;
  cursor_ = 0;
  eof_ = true;
  active_ = true;
}

void TMemTable::close() {
  active_ = false;
  values_.clear();
  // Asks for the memory to be given back, which emptyRows does not do: there the capacity stays
  // for the next filling.
  values_.shrink_to_fit();
  rows_ = 0;
  cursor_ = 0;
  eof_ = true;
}

void TMemTable::checkActive() const {
  if (!active_) throw std::runtime_error(std::string(kClosedDataset));
}

size_t TMemTable::rowCount() const {
  checkActive();
  return rows_;
}

void TMemTable::first() {
  checkActive();
  cursor_ = 0;
  // An empty table is at its end at once, so a loop of first(), eof() and next() runs zero times.
  eof_ = rows_ == 0;
}

void TMemTable::next() {
  checkActive();
  // On the last row the cursor stays and only eof_ changes, so value() still reads that row after
  // the loop has ended.
  if (cursor_ + 1 < rows_) ++cursor_;
  else eof_ = true;
}

bool TMemTable::eof() const {
  checkActive();
  return eof_;
}

// Counted from 0, in the same way as moveTo; an empty table gives 0 as well.
size_t TMemTable::recNo() const {
  checkActive();
  return cursor_;
}

void TMemTable::moveTo(size_t row) {
  checkActive();
  if (row >= rows_) throw std::out_of_range("Row " + std::to_string(row) + " out of range");
  cursor_ = row;
  eof_ = false;
}

void TMemTable::append() {
  checkActive();
  // The new row consists of default FieldValues, which are null. Growing may move the storage, so
  // references from value() and pointers from rowData() must not be kept across an append.
  values_.resize(values_.size() + fields_.size());
  cursor_ = rows_++;
  eof_ = false;
}

// `rows` is the total the table should hold, not a number of additional rows; no row is created.
void TMemTable::reserveRows(size_t rows) {
  checkActive();
  values_.reserve(rows * fields_.size());
}

void TMemTable::emptyRows() {
  checkActive();
  values_.clear();
  rows_ = 0;
  cursor_ = 0;
  eof_ = true;
}

const FieldValue& TMemTable::value(size_t field) const {
  checkActive();
  if (field >= fields_.size()) throw std::out_of_range("Field index out of range");
  // An empty table reads as null here, whereas valueAt throws for a row that does not exist.
  if (rows_ == 0) return kNull;
  return values_[cursor_ * fields_.size() + field];
}

const FieldValue& TMemTable::valueAt(size_t row, size_t field) const {
  checkActive();
  if (row >= rows_ || field >= fields_.size()) throw std::out_of_range("Row or field out of range");
  return values_[row * fields_.size() + field];
}

// The row's values lie side by side, one per field in field order. The pointer is invalid once the
// table grows, is emptied or is closed.
const FieldValue* TMemTable::rowData(size_t row) const {
  checkActive();
  if (row >= rows_) throw std::out_of_range("Row out of range");
  return values_.data() + row * fields_.size();
}

void TMemTable::setValue(size_t field, FieldValue v) {
  checkActive();
  if (field >= fields_.size()) throw std::out_of_range("Field index out of range");
  // Conversion comes first: if it throws, the old value is still in place.
  setValueUnchecked(field, convertValue(v, valueClassOf(fields_[field].type)));
}

// Neither converts nor checks the field index. The caller must pass an index below the field count
// and a value already of the field's class, or null.
void TMemTable::setValueUnchecked(size_t field, FieldValue v) {
  checkActive();
  if (rows_ == 0) throw std::runtime_error(std::string(kNotEditing));
  values_[cursor_ * fields_.size() + field] = std::move(v);
}

// Tells null apart from 0, false or an empty text, which the typed reads return for it.
bool TMemTable::isNull(std::string_view field) const {
  checkActive();
  return value(fieldIndex(field)).index() == 0;
}

// The typed reads check the state before the field so that a table that was never
// opened reports that, whatever the field's name.
int64_t TMemTable::asInteger(std::string_view field) const {
  checkActive();
  return valueAsInteger(value(fieldIndex(field)));
}

double TMemTable::asFloat(std::string_view field) const {
  checkActive();
  return valueAsFloat(value(fieldIndex(field)));
}

std::string TMemTable::asString(std::string_view field) const {
  checkActive();
  return valueAsString(value(fieldIndex(field)));
}

DateTime TMemTable::asDateTime(std::string_view field) const {
  checkActive();
  return valueAsDateTime(value(fieldIndex(field)));
}

bool TMemTable::asBoolean(std::string_view field) const {
  checkActive();
  return valueAsBoolean(value(fieldIndex(field)));
}

// Returns the matching row numbers in ascending order, usable with moveTo, and leaves the cursor
// alone. Matching follows sameValue, so the integer 1 also finds the text "1.0".
std::vector<size_t> TMemTable::rowsWhere(std::string_view field, const FieldValue& v) const {
  checkActive();
  size_t f = fieldIndex(field);
  // sameValue matches null with nothing, so such a search would quietly return an empty list; it
  // is refused instead.
  if (v.index() == 0) throw std::runtime_error("Cannot filter field '" + fields_[f].name + "' by a null value");
  std::vector<size_t> out;
  for (size_t r = 0; r < rows_; ++r)
    if (sameValue(values_[r * fields_.size() + f], v)) out.push_back(r);
  return out;
}

}  // namespace duna
