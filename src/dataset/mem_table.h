#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dataset/type_names.h"

namespace duna {

// Messages of the data layer, seen by clients and in the error log.
inline constexpr std::string_view kFieldNotFound = "Field '%s' not found";
inline constexpr std::string_view kClosedDataset = "Cannot perform this operation on a closed dataset";
inline constexpr std::string_view kNotEditing = "Dataset not in edit or insert mode";

// A point in time as days since 1899-12-30 00:00:00; the time of day is the fraction.
struct DateTime {
  double days = 0;
  bool operator==(const DateTime&) const = default;
};
// Days from 1899-12-30 to the given local date and time (proleptic Gregorian calendar).
DateTime encodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0);
// "yyyy-mm-dd hh:nn:ss" (".zzz" added when there are milliseconds).
std::string dateTimeToString(DateTime value);

// Raw bytes of the blob types.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// An exact decimal number held as its canonical text: an optional minus sign, the
// integer digits without leading zeros, and the fraction digits, if any, without
// trailing zeros ("0", "-12.5", "0.001"). At most kMaxDigits digits in all.
class Decimal {
 public:
  static constexpr size_t kMaxDigits = 64;
  Decimal() : text_("0") {}
  // Decimal text with an optional sign, point and exponent; nullopt when it is not one
  // or needs more than kMaxDigits digits.
  static std::optional<Decimal> parse(std::string_view text);
  static Decimal fromDouble(double value);  // through 15 significant digits
  const std::string& text() const { return text_; }
  double toDouble() const;
  bool operator==(const Decimal&) const = default;

 private:
  std::string text_;
};

// One value of a row: null or a value of the field's class.
using FieldValue = std::variant<std::monostate, std::string, int64_t, double, Decimal, bool, DateTime, Bytes>;

// How a field type holds its values.
enum class ValueClass { Text, Integer, Float, Decimal, Boolean, DateTime, Bytes };
ValueClass valueClassOf(DataType type);

struct FieldDef {
  std::string name;
  DataType type = DataType::String;
  int size = 0;       // characters for text types, 0 for numbers
  int precision = 0;  // total digits of decimal types
  int scale = 0;      // digits after the point of decimal types
  bool required = false;
  bool readOnly = false;
  bool primaryKey = false;
  bool autoIncrement = false;
};

// Decimal integer conversions with the data layer's message
// "'<text>' is not a valid integer value". Blanks around the digits are allowed.
int64_t strToInt64(std::string_view text);
int32_t strToInt32(std::string_view text);
// Decimal number (point as decimal mark, optional exponent); fails with
// "'<text>' is not a valid floating point value".
double strToFloat(std::string_view text);

// In-memory table: ordered field definitions, ordered rows of nullable typed values
// and a cursor. Field names compare without regard to case. Definitions change only
// while the table is closed; rows exist only while it is open.
class TMemTable {
 public:
  // Definitions.
  void clearFields();
  // Appends a field; fails when the table is open or the name is already defined.
  void addField(FieldDef def);
  const std::vector<FieldDef>& fields() const { return fields_; }
  std::optional<size_t> findField(std::string_view name) const;
  size_t fieldIndex(std::string_view name) const;  // fails with "Field '<name>' not found"
  const FieldDef& fieldDef(std::string_view name) const { return fields_[fieldIndex(name)]; }

  // State. Opening creates an empty row set; closing drops the rows.
  void open();
  void close();
  bool active() const { return active_; }

  // Rows and cursor. Everything below fails with kClosedDataset on a closed table.
  size_t rowCount() const;
  void first();
  void next();
  bool eof() const;
  size_t recNo() const;           // current row, from 0
  void moveTo(size_t row);        // row < rowCount()
  void append();                  // a row of nulls at the end becomes current
  void emptyRows();               // drops every row
  void reserveRows(size_t rows);  // room for that many rows without reallocation

  // Values of the current row (an empty table reads null). Setting converts the value
  // to the field's class, failing with the conversion's message.
  const FieldValue& value(size_t field) const;
  const FieldValue& value(std::string_view field) const { return value(fieldIndex(field)); }
  const FieldValue& valueAt(size_t row, size_t field) const;
  const FieldValue* rowData(size_t row) const;  // the row's values, one per field
  void setValue(size_t field, FieldValue v);
  void setValue(std::string_view field, FieldValue v) { setValue(fieldIndex(field), std::move(v)); }
  // Stores a value already of the field's class (no conversion).
  void setValueUnchecked(size_t field, FieldValue v);

  // Typed reads of the current row; null reads as 0, "", false or the epoch.
  bool isNull(std::string_view field) const;
  int64_t asInteger(std::string_view field) const;
  double asFloat(std::string_view field) const;
  std::string asString(std::string_view field) const;
  DateTime asDateTime(std::string_view field) const;
  bool asBoolean(std::string_view field) const;

  // Rows whose field equals `v`, in table order. Numbers compare by value whatever
  // their class; other values compare as text. Fails when `v` is null.
  std::vector<size_t> rowsWhere(std::string_view field, const FieldValue& v) const;

 private:
  void checkActive() const;
  std::vector<FieldDef> fields_;
  std::vector<FieldValue> values_;  // rowCount() * fields_.size(), row by row
  size_t rows_ = 0;
  size_t cursor_ = 0;
  bool eof_ = true;
  bool active_ = false;
};

// Conversions between value classes, used by the typed reads and by setValue.
FieldValue convertValue(const FieldValue& v, ValueClass to);
int64_t valueAsInteger(const FieldValue& v);
double valueAsFloat(const FieldValue& v);
std::string valueAsString(const FieldValue& v);
DateTime valueAsDateTime(const FieldValue& v);
bool valueAsBoolean(const FieldValue& v);

// Shortest general form with up to 15 significant digits (as printf's %.15G), the
// exponent written as in 1.5E-5 or 1E20. writeFloat needs room for kMaxFloatChars.
std::string formatFloat(double value);  // point as decimal mark
inline constexpr size_t kMaxFloatChars = 32;
char* writeFloat(char* out, double value, char decimalMark);

}  // namespace duna
