#pragma once
#include <string>
#include <string_view>

#include "dataset/mem_table.h"

namespace duna {

inline constexpr std::string_view kInvalidJsonData = "Invalid JSON Data...";
inline constexpr std::string_view kErrorOnParseJsonData = "Error on Parse JSON Data...";
inline constexpr std::string_view kDefaultTableTag = "rdwtable";

// The dataset JSON text of a whole table: the five members of a parameter JSON object
// ("toDataset", "odINOUT", the encoded flag, "ovDataSet") and the table under its
// lower-cased tag as [definitions, lines]. With `encoded`, text values of the string
// types travel as Base64 of their UTF-8 bytes. Opens a closed table and leaves the
// cursor on the first row.
std::string datasetToJson(TMemTable& table, std::string_view tableTag, bool encoded);

// Replaces the table's definitions and rows with those of a dataset JSON text and
// leaves the cursor on the first row. A text that is empty or holds no "[" leaves the
// table as it is. Failures: the lenient parser's message, a value conversion's
// message, kInvalidJsonData (with the reason in parentheses where the layout is not a
// dataset's) and kErrorOnParseJsonData when no field could be defined.
void datasetFromJson(std::string_view text, TMemTable& table);

// The single-value text: "toObject", "odINOUT", the encoded flag, "ovString" and the
// value under "TAGJSON".
std::string singleValueToJson(std::string_view value, bool encoded);
// Reads the value back from a single-value text (members by position).
std::string singleValueFromJson(std::string_view text);

// Backslash escapes undone (also \uXXXX).
std::string unescapeText(std::string_view text);

// The value holder of the wire formats: fills from a table or a text value and gives
// the text back, or writes a dataset text into a table.
class JsonValueHolder {
 public:
  // An empty tag writes kDefaultTableTag.
  void LoadFromDataset(std::string_view tableTag, TMemTable& table, bool encoded) {
    text_ = datasetToJson(table, tableTag, encoded);
  }
  void SetValue(std::string_view value, bool encoded) { text_ = singleValueToJson(value, encoded); }
  const std::string& ToJSON() const { return text_; }
  void WriteToDataset(std::string_view text, TMemTable& table) const { datasetFromJson(text, table); }

 private:
  std::string text_;
};

}  // namespace duna
