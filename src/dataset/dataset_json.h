#pragma once
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/mem_table.h"

namespace duna {

inline constexpr std::string_view kInvalidJsonData = "Invalid JSON Data...";
inline constexpr std::string_view kErrorOnParseJsonData = "Error on Parse JSON Data...";
inline constexpr std::string_view kDefaultTableTag = "rdwtable";

// A text that would grow past the limit its JsonSink was given.
class TextTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a text is written piece by piece: appended to a string, either as it is or as
// the Base64 of it (encoded on the fly, three bytes at a time). The string grows by
// doubling its capacity, keeps `spare` bytes of capacity beyond its end (room for
// what the caller adds around it without moving it) and is never resized further
// than it is written, so untouched capacity costs no memory. Writing past `limit`
// bytes of the string (0: none) throws TextTooLarge with `tooLargeMessage`.
class JsonSink {
 public:
  JsonSink(std::string& target, bool base64, size_t limit = 0, size_t spare = 0,
           std::string tooLargeMessage = {});
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;

  // Room for n bytes of text, filled up to the pointer given to done().
  char* room(size_t n);
  void done(char* end);
  void append(std::string_view s);
  // Writes what is still held (the last Base64 group); the string then holds all.
  void finish();
  // Drops everything written since construction.
  void rewind();

 private:
  char* roomInTarget(size_t n);
  void encodeStaged(bool last);

  std::string& target_;
  const bool base64_;
  const size_t limit_, spare_;
  const std::string tooLarge_;
  const size_t start_;           // bytes target_ held at construction
  size_t used_;                  // bytes of target_ written
  std::vector<char> stage_;      // text waiting for Base64
  size_t staged_ = 0;
};

// Writes a dataset JSON text row by row, without holding the rows: the head (the
// five members and the definitions) at construction, one line per row(), the end at
// finish(). The same text as datasetToJson of a table with these fields and rows.
class DatasetJsonWriter {
 public:
  DatasetJsonWriter(JsonSink& out, std::vector<FieldDef> fields, std::string_view tableTag, bool encoded);
  ~DatasetJsonWriter();
  // One value per field, in field order, each of its field's class.
  void row(const FieldValue* values);
  void finish();
  size_t rows() const { return rows_; }

 private:
  struct Forms;
  JsonSink& out_;
  std::vector<FieldDef> fields_;
  std::unique_ptr<Forms> forms_;
  bool encoded_;
  size_t rows_ = 0;
};

// The dataset JSON text of a whole table: the five members of a parameter JSON object
// ("toDataset", "odINOUT", the encoded flag, "ovDataSet") and the table under its
// lower-cased tag as [definitions, lines]. With `encoded`, text values of the string
// types travel as Base64 of their UTF-8 bytes. Opens a closed table and leaves the
// cursor on the first row.
std::string datasetToJson(TMemTable& table, std::string_view tableTag, bool encoded);

// A value of a line that its field cannot hold ("'abc' is not a valid floating point
// value"): the conversion's message, with the line (from 0), the field and the values
// of that line read before it, for a caller that says where the value stands.
class DatasetValueError : public std::runtime_error {
 public:
  DatasetValueError(const std::string& message, size_t line, std::string field,
                    std::vector<std::pair<std::string, FieldValue>> readBefore)
      : std::runtime_error(message), line(line), field(std::move(field)), readBefore(std::move(readBefore)) {}
  size_t line;
  std::string field;
  std::vector<std::pair<std::string, FieldValue>> readBefore;
};

// Replaces the table's definitions and rows with those of a dataset JSON text and
// leaves the cursor on the first row. A text that is empty or holds no "[" leaves the
// table as it is. Failures: the lenient parser's message, a value conversion's
// message (DatasetValueError), kInvalidJsonData (with the reason in parentheses where
// the layout is not a dataset's) and kErrorOnParseJsonData when no field could be
// defined.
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
