#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace duna::db {

// A calendar date and time of day, as Firebird keeps it (fractions of 1/10000 s).
struct DateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0;
  int fraction = 0;  // 1/10000 of a second

  // Days since 1899-12-30 00:00 with the time as the day's fraction (the date-time
  // value of the wire formats). Negative values keep the time as the fraction's size.
  static DateTime fromDays(double days);
  double toDays() const;

  bool operator==(const DateTime&) const = default;
};

// Bytes that are not text: bound to BLOB or OCTETS columns, read from them.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// One nullable value passed to or read from the database.
class Value {
 public:
  using Variant = std::variant<std::monostate, int32_t, int64_t, double, std::string, DateTime, Bytes, bool>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(int32_t v) : v_(v) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(DateTime v) : v_(v) {}
  Value(Bytes v) : v_(std::move(v)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // Readings used by the callers: null reads as 0, empty text or the date-time
  // epoch. A text that is no number throws DbError.
  int32_t asInt32() const;
  int64_t asInt64() const;
  double asDouble() const;
  std::string asString() const;
  DateTime asDateTime() const;

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

}  // namespace duna::db
