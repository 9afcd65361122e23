/*
 * Builds one canonical text from an order's row and its item rows and hashes it with SHA-256. Each
 * value becomes a tagged text, each row a sorted run of name and value pieces, and the order's row
 * goes in ahead of the sorted item rows. Nothing is kept between calls. Changing any tag,
 * separator or number format changes the signatures, so records already stored would no longer
 * match.
 */
#include "orders/order_signature.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/sha256.h"
#include "db/sql_text.h"

namespace duna::orders {

namespace {

// The length in front marks where a piece ends: "ab" then "c" gives 2:ab1:c, while "a" then "bc"
// gives 1:a2:bc.
void piece(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}

// A number as its shortest exact decimal text: integers without a point, others in
// plain notation with the fewest digits that give the same double back.
std::string numberText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Negative zero also compares equal to 0 here; to_chars would write it as "-0".
  if (v == 0) return "0";
  // Fixed notation of the smallest doubles needs some 330 characters, so 400 holds every finite
  // value.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

// The leading tag keeps kinds apart: the number 5 is #5, the text 5 is t1:5, null is n and an
// empty text t0:.
std::string valueText(const FieldValue& v) {
  struct Visit {
    std::string operator()(std::monostate) const { return "n"; }
    std::string operator()(const std::string& s) const {
      std::string out = "t";
      piece(out, s);
      return out;
    }
    std::string operator()(int64_t i) const { return "#" + std::to_string(i); }
    std::string operator()(double d) const { return "#" + numberText(d); }
    std::string operator()(const Decimal& d) const { return "#" + d.text(); }
    std::string operator()(bool b) const { return b ? "b1" : "b0"; }
    std::string operator()(const DateTime& d) const { return "d" + numberText(d.days); }
    std::string operator()(const Bytes& b) const {
      std::string out = "x";
      piece(out, b.data);
      return out;
    }
  };
  return std::visit(Visit{}, v);
}

// One row: its columns by name (upper case, sorted), each with its value.
std::string rowText(const TMemTable& t, size_t row) {
  std::vector<std::pair<std::string, std::string>> columns;
  columns.reserve(t.fields().size());
  for (size_t f = 0; f < t.fields().size(); ++f)
    columns.emplace_back(db::upperAscii(t.fields()[f].name), valueText(t.valueAt(row, f)));
  std::sort(columns.begin(), columns.end());
  std::string out;
  for (const auto& [name, value] : columns) {
    piece(out, name);
    piece(out, value);
  }
  return out;
}

}  // namespace

std::string orderSignature(const TMemTable& orders, size_t orderRow, const TMemTable& items,
                           const std::vector<size_t>& itemRows) {
  std::vector<std::string> itemTexts;
  itemTexts.reserve(itemRows.size());
  for (size_t row : itemRows) itemTexts.push_back(rowText(items, row));
  // Sorting keeps duplicates, so two identical items still differ from one.
  std::sort(itemTexts.begin(), itemTexts.end());
  std::string text = "pedido ";
  piece(text, rowText(orders, orderRow));
  text += " itens " + std::to_string(itemTexts.size()) + " ";
  for (const auto& item : itemTexts) piece(text, item);
  return sha256Hex(text);
}

}  // namespace duna::orders
