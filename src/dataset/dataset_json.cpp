#include "dataset/dataset_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/text_codec.h"
#include "base/base64.h"
#include "dataset/lenient_json.h"
#include "dataset/json_text.h"

namespace duna {
namespace {

// How the writer puts a value of each field type on the wire.
enum class WireForm {
  BareInteger,    // 57
  QuotedInteger,  // "57"
  Boolean,        // true
  Float,          // 12D5
  Seconds,        // "3913228800"
  Text,           // Base64 or escaped, by the encoded flag
  Memo,           // always Base64 of the text
  Binary,         // Base64 of the bytes
  Plain,          // the value's text in quotes
};

WireForm wireFormOf(DataType type) {
  switch (type) {
    case DataType::Smallint:
    case DataType::Integer:
    case DataType::Largeint:
      return WireForm::BareInteger;
    case DataType::String:
    case DataType::FixedChar:
    case DataType::WideString:
      return WireForm::Text;
    case DataType::Memo:
    case DataType::FmtMemo:
    case DataType::WideMemo:
      return WireForm::Memo;
    default:
      break;
  }
  switch (valueClassOf(type)) {
    case ValueClass::Integer: return WireForm::QuotedInteger;
    case ValueClass::Boolean: return WireForm::Boolean;
    case ValueClass::Float:
    case ValueClass::Decimal: return WireForm::Float;
    case ValueClass::DateTime: return WireForm::Seconds;
    case ValueClass::Bytes: return WireForm::Binary;
    case ValueClass::Text: return WireForm::Plain;
  }
  return WireForm::Plain;
}

bool isFloatSized(DataType t) {
  return t == DataType::Float || t == DataType::Currency || t == DataType::Extended || t == DataType::Single;
}
bool isBcd(DataType t) { return t == DataType::BCD || t == DataType::FMTBcd; }

char* put(char* p, std::string_view s) { return std::copy(s.begin(), s.end(), p); }

// Room for the escaped form of a text: every character at most doubles.
size_t escapedRoom(std::string_view text) { return text.size() * 2; }

// The eight escapes of unencoded text (as escapeJsonText), written in place.
char* writeEscaped(char* p, std::string_view text) {
  for (char c : text) {
    char e;
    switch (c) {
      case '\\': e = '\\'; break;
      case '"': e = '"'; break;
      case '/': e = '/'; break;
      case '\b': e = 'b'; break;
      case '\t': e = 't'; break;
      case '\n': e = 'n'; break;
      case '\f': e = 'f'; break;
      case '\r': e = 'r'; break;
      default: *p++ = c; continue;
    }
    *p++ = '\\';
    *p++ = e;
  }
  return p;
}

// Texts written "unchanged" still must not end the JSON string early: a backslash, a
// double quote and line breaks are escaped, everything else is copied.
char* writePlain(char* p, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '"') {
      *p++ = '\\';
      *p++ = c;
    } else if (c == '\n' || c == '\r') {
      *p++ = '\\';
      *p++ = c == '\n' ? 'n' : 'r';
    } else {
      *p++ = c;
    }
  }
  return p;
}

void appendPlainText(std::string& out, std::string_view text) {
  size_t at = out.size();
  out.resize(at + escapedRoom(text));
  out.resize(static_cast<size_t>(writePlain(out.data() + at, text) - out.data()));
}

void appendInteger(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

char* writeInteger(char* p, int64_t v) { return std::to_chars(p, p + 20, v).ptr; }

char* writeSeconds(char* p, double days) {
  // Ties to even in the default rounding mode. (rint, not nearbyint: the same value,
  // without saving and restoring the floating-point environment for every date.)
  double seconds = std::rint(days * 86400.0);
  if (!(seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0))
    throw std::runtime_error("'" + formatFloat(days) + "' is not a valid date and time");
  return writeInteger(p, static_cast<int64_t>(seconds));
}

bool isTextForm(WireForm form) {
  return form == WireForm::Text || form == WireForm::Memo || form == WireForm::Binary || form == WireForm::Plain;
}

// The text that a text form writes: the held text or bytes, or the value converted
// into `scratch` when it holds another class.
std::string_view heldText(const FieldValue& v, std::string& scratch) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto b = std::get_if<Bytes>(&v)) return b->data;
  scratch = valueAsString(v);
  return scratch;
}

// The most characters that writeValue can write for a value.
size_t valueRoom(const FieldValue& v, WireForm form, std::string_view text) {
  if (v.index() == 0) return 4;
  if (isTextForm(form)) return 2 + std::max(base64Size(text.size()), escapedRoom(text));
  return form == WireForm::Float ? kMaxFloatChars : 24;
}

char* writeValue(char* p, const FieldValue& v, WireForm form, bool encoded, std::string_view text) {
  if (v.index() == 0) return put(p, "null");
  switch (form) {
    case WireForm::BareInteger:
      return writeInteger(p, v.index() == 2 ? std::get<int64_t>(v) : valueAsInteger(v));
    case WireForm::QuotedInteger:
      *p++ = '"';
      p = writeInteger(p, v.index() == 2 ? std::get<int64_t>(v) : valueAsInteger(v));
      *p++ = '"';
      return p;
    case WireForm::Boolean:
      return put(p, valueAsBoolean(v) ? "true" : "false");
    case WireForm::Float:
      return writeFloat(p, v.index() == 3 ? std::get<double>(v) : valueAsFloat(v), 'D');
    case WireForm::Seconds:
      *p++ = '"';
      p = writeSeconds(p, v.index() == 6 ? std::get<DateTime>(v).days : valueAsDateTime(v).days);
      *p++ = '"';
      return p;
    default:
      break;
  }
  *p++ = '"';
  if (form == WireForm::Memo || form == WireForm::Binary || (form == WireForm::Text && encoded))
    p = base64EncodeTo(p, text);
  else if (form == WireForm::Text)
    p = writeEscaped(p, text);
  else
    p = writePlain(p, text);
  *p++ = '"';
  return p;
}

void appendFlag(std::string& out, const char* name, bool on) {
  out += ", \"";
  out += name;
  out += "\":\"";
  out += on ? 'S' : 'N';
  out += '"';
}

void appendDefinition(std::string& out, const FieldDef& f) {
  int size = f.size, precision = 0;
  if (isBcd(f.type)) {
    size = f.precision;
    precision = f.scale;
  } else if (isFloatSized(f.type)) {
    size = f.precision;
    precision = f.size;
  }
  out += "{\"Field\":\"";
  appendPlainText(out, f.name);
  out += "\", \"Type\":\"";
  out += fieldTypeName(f.type == DataType::Extended ? DataType::Float : f.type);
  out += '"';
  appendFlag(out, "Primary", f.primaryKey);
  appendFlag(out, "Required", f.required);
  out += ", \"Size\":";
  appendInteger(out, size);
  out += ", \"Precision\":";
  appendInteger(out, precision);
  appendFlag(out, "ReadOnly", f.readOnly);
  appendFlag(out, "Autogeneration", f.autoIncrement);
  out += '}';
}

// ---- reading ---------------------------------------------------------------------------

[[noreturn]] void failLayout(const char* reason) {
  throw std::runtime_error(std::string(kInvalidJsonData) + " (" + reason + ")");
}

// Removes byte-order marks (as the three bytes EF BB BF, and as the three characters
// U+00EF U+00BB U+00BF in UTF-8) and CR LF pairs. Returns the text itself when it has none.
std::string_view cleanText(std::string_view text, std::string& storage) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  static constexpr std::string_view kBomAsLatin1 = "\xC3\xAF\xC2\xBB\xC2\xBF";
  auto needsWork = [&] {
    return text.find("\r\n") != std::string_view::npos || text.find(kBom) != std::string_view::npos ||
           text.find(kBomAsLatin1) != std::string_view::npos;
  };
  if (!needsWork()) return text;
  storage.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\r\n")) i += 2;
    else if (rest.starts_with(kBom)) i += kBom.size();
    else if (rest.starts_with(kBomAsLatin1)) i += kBomAsLatin1.size();
    else storage += text[i++];
  }
  return storage;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The text of a definition's k-th member (from 0); empty when it is missing.
std::string_view memberText(const json::Value& def, size_t k) {
  return k < def.members.size() ? std::string_view(def.members[k].value.text) : std::string_view();
}

bool isYes(std::string_view text) {
  text = trimmed(text);
  return text.size() == 1 && (text[0] == 'S' || text[0] == 's');
}

bool holdsText(ValueClass c) { return c == ValueClass::Text; }

struct ReadField {
  size_t position;  // of its definition, and so of its value in every line
  DataType type;
  ValueClass cls;
};

// Stores one element of a line into the current row, by the field's class.
void storeValue(TMemTable& table, size_t field, const ReadField& f, const json::Value& v, bool encoded) {
  if (v.kind == json::Kind::Null) return;
  if (v.kind == json::Kind::Object || v.kind == json::Kind::Array)
    throw std::runtime_error(std::string(kInvalidJsonData) + " (a value of field '" + table.fields()[field].name +
                             "' is an object or an array)");
  const std::string& text = v.text;
  if (text.size() == 4 && equalsNoCase(text, "null")) {
    if (holdsText(f.cls) && text == "null") table.setValueUnchecked(field, std::string());
    return;
  }
  if (text.empty()) {
    if (holdsText(f.cls)) table.setValueUnchecked(field, std::string());
    return;
  }
  switch (f.cls) {
    case ValueClass::Integer:
      table.setValueUnchecked(field, f.type == DataType::Largeint ? strToInt64(text) : int64_t{strToInt32(text)});
      return;
    case ValueClass::Boolean:
      table.setValueUnchecked(field, text == "1" ? true : text == "0" ? false : equalsNoCase(text, "true"));
      return;
    case ValueClass::Float:
    case ValueClass::Decimal: {
      std::string number(trimmed(text));
      for (auto& c : number)
        if (c == 'D') c = '.';
      // Conversion failures name the text with its decimal mark already replaced.
      if (f.cls == ValueClass::Float) {
        table.setValueUnchecked(field, strToFloat(number));
      } else {
        auto d = Decimal::parse(number);
        if (!d) strToFloat(number);  // not a number: the float conversion's message
        if (!d) throw std::runtime_error("'" + number + "' is not a valid BCD value");
        table.setValueUnchecked(field, std::move(*d));
      }
      return;
    }
    case ValueClass::DateTime: {
      int64_t seconds = strToInt64(text);
      if (seconds > 0) table.setValueUnchecked(field, DateTime{static_cast<double>(seconds) / 86400.0});
      return;
    }
    case ValueClass::Bytes:
      table.setValueUnchecked(field, Bytes{base64Decode(text)});
      return;
    case ValueClass::Text: {
      bool base64 = f.type == DataType::Memo || f.type == DataType::FmtMemo || f.type == DataType::WideMemo ||
                    (encoded && (f.type == DataType::String || f.type == DataType::FixedChar ||
                                 f.type == DataType::WideString));
      table.setValueUnchecked(field, base64 ? base64Decode(text) : text);
      return;
    }
  }
}

}  // namespace

std::string unescapeText(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  // The lenient parser knows every escape; let it read the text as a string.
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      quoted += c;
      quoted += text[++i];
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return json::parse(quoted).text;
}

// ---------------------------------------------------------------------------------
// JsonSink

namespace {
constexpr size_t kStageBytes = 3 * 16 * 1024;  // a multiple of 3: whole Base64 groups
constexpr size_t kMinGrowth = 64 * 1024;
}  // namespace

JsonSink::JsonSink(std::string& target, bool base64, size_t limit, size_t spare, std::string tooLargeMessage)
    : target_(target),
      base64_(base64),
      limit_(limit),
      spare_(spare),
      tooLarge_(std::move(tooLargeMessage)),
      start_(target.size()),
      used_(target.size()) {
  if (base64_) stage_.resize(kStageBytes + 4096);
}

char* JsonSink::roomInTarget(size_t n) {
  const size_t need = used_ + n;
  if (limit_ && need > limit_) {
    // What was written goes at once: the caller fails and nothing of it is kept.
    std::string().swap(target_);
    used_ = 0;
    throw TextTooLarge(tooLarge_.empty() ? "The text is larger than its limit" : tooLarge_);
  }
  if (need > target_.size()) {
    if (need + spare_ > target_.capacity())
      target_.reserve(std::max({target_.capacity() * 2, need + spare_, kMinGrowth}));
    // Only what is about to be written is made part of the string (and so touched),
    // growing by half of what it holds so that the filling stays a small share.
    const size_t usable = target_.capacity() - std::min(spare_, target_.capacity());
    target_.resize(std::max(need, std::min(usable, target_.size() + std::max<size_t>(target_.size() / 2, 4096))));
  }
  return target_.data() + used_;
}

char* JsonSink::room(size_t n) {
  if (!base64_) return roomInTarget(n);
  if (staged_ + n > stage_.size()) {
    encodeStaged(false);
    if (staged_ + n > stage_.size()) stage_.resize(staged_ + n);
  }
  return stage_.data() + staged_;
}

void JsonSink::done(char* end) {
  if (!base64_) {
    used_ = static_cast<size_t>(end - target_.data());
    return;
  }
  staged_ = static_cast<size_t>(end - stage_.data());
  if (staged_ >= kStageBytes) encodeStaged(false);
}

void JsonSink::append(std::string_view s) { done(std::copy(s.begin(), s.end(), room(s.size()))); }

void JsonSink::encodeStaged(bool last) {
  const size_t whole = last ? staged_ : staged_ / 3 * 3;
  if (whole == 0) return;
  char* p = roomInTarget(base64Size(whole));
  used_ = static_cast<size_t>(base64EncodeTo(p, std::string_view(stage_.data(), whole)) - target_.data());
  std::copy(stage_.begin() + static_cast<std::ptrdiff_t>(whole), stage_.begin() + static_cast<std::ptrdiff_t>(staged_),
            stage_.begin());
  staged_ -= whole;
}

void JsonSink::rewind() {
  target_.resize(std::min(start_, target_.size()));
  used_ = target_.size();
  staged_ = 0;
}

void JsonSink::finish() {
  if (base64_) encodeStaged(true);
  target_.resize(used_);
}

// ---------------------------------------------------------------------------------
// DatasetJsonWriter

struct DatasetJsonWriter::Forms {
  std::vector<WireForm> forms;
  std::vector<std::string> scratch;
  std::vector<std::string_view> texts;
};

DatasetJsonWriter::DatasetJsonWriter(JsonSink& out, std::vector<FieldDef> fields, std::string_view tableTag,
                                     bool encoded)
    : out_(out), fields_(std::move(fields)), forms_(std::make_unique<Forms>()), encoded_(encoded) {
  const size_t width = fields_.size();
  forms_->forms.reserve(width);
  for (const auto& f : fields_) forms_->forms.push_back(wireFormOf(f.type));
  forms_->scratch.resize(width);
  forms_->texts.resize(width);

  std::string head = "{\"ObjectType\":\"toDataset\", \"Direction\":\"odINOUT\", \"Encoded\":\"";
  head += encoded ? "true" : "false";
  head += "\", \"ValueType\":\"ovDataSet\", \"";
  appendPlainText(head, toLower(tableTag.empty() ? kDefaultTableTag : tableTag));
  head += "\":[{\"fields\":[";
  for (size_t i = 0; i < width; ++i) {
    if (i) head += ", ";
    appendDefinition(head, fields_[i]);
  }
  head += "], \"buildside\":\"D\"}, {\"lines\":[";
  out_.append(head);
}

DatasetJsonWriter::~DatasetJsonWriter() = default;

void DatasetJsonWriter::row(const FieldValue* row) {
  const size_t width = fields_.size();
  auto& forms = forms_->forms;
  auto& texts = forms_->texts;
  size_t need = 48;  // ", {\"line" + number + "\":[" ... "]}"
  for (size_t i = 0; i < width; ++i) {
    if (isTextForm(forms[i]) && row[i].index() != 0) texts[i] = heldText(row[i], forms_->scratch[i]);
    need += 2 + valueRoom(row[i], forms[i], texts[i]);
  }
  char* p = out_.room(need);
  p = put(p, rows_ ? ", {\"line" : "{\"line");
  p = writeInteger(p, static_cast<int64_t>(rows_));
  p = put(p, "\":[");
  for (size_t i = 0; i < width; ++i) {
    if (i) p = put(p, ", ");
    p = writeValue(p, row[i], forms[i], encoded_, texts[i]);
  }
  p = put(p, "]}");
  out_.done(p);
  ++rows_;
}

void DatasetJsonWriter::finish() {
  out_.append("]}]}");
  out_.finish();
}

std::string datasetToJson(TMemTable& table, std::string_view tableTag, bool encoded) {
  if (!table.active()) table.open();
  std::string text;
  text.reserve(512 + table.rowCount() * (16 + table.fields().size() * 16));
  JsonSink sink(text, false);
  DatasetJsonWriter writer(sink, table.fields(), tableTag, encoded);
  const size_t rows = table.rowCount();
  for (size_t r = 0; r < rows; ++r) writer.row(table.rowData(r));
  writer.finish();
  table.first();
  return text;
}

namespace {

// Makes the fields from the definitions (the first definition of each name) and returns
// where each field's values stand in a line.
std::vector<ReadField> defineFields(const std::vector<json::Value>& definitions, TMemTable& table) {
  table.close();
  table.clearFields();
  std::vector<FieldDef> defs;
  std::vector<ReadField> readFields;
  auto defined = [&](std::string_view name) -> FieldDef* {
    for (auto& d : defs)
      if (equalsNoCase(d.name, name)) return &d;
    return nullptr;
  };
  for (size_t k = 0; k < definitions.size(); ++k) {
    const auto& def = definitions[k];
    std::string_view name = trimmed(memberText(def, 0));
    if (name.empty() || defined(name)) continue;
    FieldDef f;
    f.name = std::string(name);
    f.type = parseFieldTypeName(trimmed(memberText(def, 1))).value_or(DataType::String);
    std::string_view sizeText = trimmed(memberText(def, 4));
    bool sizeGiven = def.members.size() > 4 && def.members[4].value.kind != json::Kind::Null && !sizeText.empty();
    int size = sizeGiven ? strToInt32(sizeText) : 0;
    if ((isFloatSized(f.type) && f.type != DataType::Extended) || isBcd(f.type)) f.precision = size;
    else f.size = size;
    readFields.push_back({k, f.type, valueClassOf(f.type)});
    defs.push_back(std::move(f));
  }
  if (defs.empty()) throw std::runtime_error(std::string(kErrorOnParseJsonData));
  // Key flags: every definition marked primary marks the field of its name.
  for (const auto& def : definitions) {
    if (!isYes(memberText(def, 2))) continue;
    FieldDef* f = defined(trimmed(memberText(def, 0)));
    if (!f) continue;
    f->primaryKey = true;
    if (isYes(memberText(def, 7))) f->autoIncrement = true;
  }
  for (auto& f : defs) table.addField(std::move(f));
  table.open();
  return readFields;
}

// Reads what is left of the object or array entered last.
void skipRestOfObject(json::Reader& r) {
  std::string name;
  json::Value skipped;
  while (r.nextMember(name)) {
    skipped = json::Value();
    r.readValue(skipped);
  }
}
void skipRestOfArray(json::Reader& r) {
  json::Value skipped;
  while (r.nextElement()) {
    skipped = json::Value();
    r.readValue(skipped);
  }
}

// The dataset object, walked once: the lines go straight into the table without a
// tree for them.
void readDataset(std::string_view text, TMemTable& table) {
  json::Reader r(text);
  r.enterObject();
  std::string name;
  bool encoded = false;
  size_t count = 0;
  while (count < 4 && r.nextMember(name)) {
    json::Value v;
    r.readValue(v);
    if (++count == 3) encoded = equalsNoCase(v.text, "true");
  }
  if (count == 0) throw std::runtime_error(std::string(kInvalidJsonData));
  if (count < 4 || !r.nextMember(name)) failLayout("the dataset object has fewer than five members");
  if (r.peek() != '[') failLayout("the table member is not an array");
  r.enterArray();
  json::Value definitionsObject;
  if (r.nextElement()) r.readValue(definitionsObject);
  if (definitionsObject.kind != json::Kind::Object || definitionsObject.members.empty() ||
      definitionsObject.members[0].value.kind != json::Kind::Array)
    failLayout("the table has no definitions object holding a list of fields");
  const auto& definitions = definitionsObject.members[0].value.elements;
  for (const auto& def : definitions)
    if (def.kind != json::Kind::Object) failLayout("a field definition is not an object");

  const std::vector<ReadField> readFields = defineFields(definitions, table);

  if (!r.nextElement() || r.peek() != '{') failLayout("the table has no lines element holding a list of lines");
  r.enterObject();
  if (!r.nextMember(name) || r.peek() != '[') failLayout("the table has no lines element holding a list of lines");
  r.enterArray();
  json::Value value;
  size_t lineCount = 0;
  const size_t linesStart = r.position();
  while (r.nextElement()) {
    if (r.peek() != '{') failLayout("a line is not an object holding a list of values");
    r.enterObject();
    if (!r.nextMember(name) || r.peek() != '[') failLayout("a line is not an object holding a list of values");
    r.enterArray();
    table.append();
    // Definition positions rise with the fields, so one pass over the line finds them.
    // An empty slot keeps its position: its field stays null.
    size_t position = 0, next = 0, emptySlots = 0;
    while (r.nextElement(emptySlots)) {
      position += emptySlots;
      while (next < readFields.size() && readFields[next].position < position) ++next;
      if (next < readFields.size() && readFields[next].position == position) {
        if (!r.readScalar(value)) {
          throw std::runtime_error(std::string(kInvalidJsonData) + " (a value of field '" +
                                   table.fields()[next].name + "' is an object or an array)");
        }
        try {
          storeValue(table, next, readFields[next], value, encoded);
        } catch (const DatasetValueError&) {
          throw;
        } catch (const std::runtime_error& e) {
          std::vector<std::pair<std::string, FieldValue>> before;
          for (size_t f = 0; f < next; ++f) before.emplace_back(table.fields()[f].name, table.value(f));
          throw DatasetValueError(e.what(), lineCount, table.fields()[next].name, std::move(before));
        }
        ++next;
      } else {
        json::Value skipped;
        r.readValue(skipped);
      }
      ++position;
    }
    skipRestOfObject(r);  // the line's further members
    if (++lineCount == 1) {
      // Room for as many rows as lines of this size would fill the rest of the text.
      size_t lineBytes = std::max<size_t>(r.position() - linesStart, 6);
      table.reserveRows(1 + (text.size() - r.position()) / lineBytes);
    }
  }
  skipRestOfObject(r);  // the lines object's further members
  skipRestOfArray(r);   // further elements of the table
  skipRestOfObject(r);  // members after the table
  table.first();
}

}  // namespace

void datasetFromJson(std::string_view rawText, TMemTable& table) {
  std::string storage;
  std::string_view text = cleanText(rawText, storage);
  if (text.empty() || text.find('[') == std::string_view::npos) return;
  try {
    if (text.front() == '[') {
      json::parse(text);
      failLayout("a dataset text is an object, not an array");
    }
    // Any other first character counts as an empty object.
    if (text.front() != '{') throw std::runtime_error(std::string(kInvalidJsonData));
    try {
      readDataset(text, table);
    } catch (const json::ParseError&) {
      throw;
    } catch (const std::exception&) {
      // A fault of layout or value met on the way: a syntax error anywhere in the text
      // is the real fault and is reported instead, as the parser finds it. The whole
      // text is read only on this path, so a valid text is walked once.
      json::parse(text);
      throw;
    }
  } catch (...) {
    table.close();
    throw;
  }
}

std::string singleValueToJson(std::string_view value, bool encoded) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  std::string out = "{\"ObjectType\":\"toObject\", \"Direction\":\"odINOUT\", \"Encoded\":\"";
  out += encoded ? "true" : "false";
  out += "\", \"ValueType\":\"ovString\", \"TAGJSON\":\"";
  auto has = [&](char c) { return value.find(c) != std::string_view::npos; };
  if (encoded) out += base64Encode(value);
  else if ((has('{') && has('}')) || (has('[') && has(']'))) out += value;
  else out += escapeJsonText(value);
  out += "\"}";
  return out;
}

std::string singleValueFromJson(std::string_view text) {
  // A value written unchanged may hold quotes and braces that are not JSON, so the four
  // leading members are read one by one and the value is what follows the fifth colon,
  // up to the closing brace.
  size_t pos = 0;
  auto fail = [] { throw std::runtime_error(std::string(kInvalidJsonData) + " (not a single-value text)"); };
  auto skipBlanks = [&] {
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= ' ') ++pos;
  };
  auto readToken = [&]() -> std::string_view {  // a quoted or bare name or value
    skipBlanks();
    if (pos >= text.size()) fail();
    if (text[pos] == '"' || text[pos] == '\'') {
      char q = text[pos];
      size_t end = text.find(q, pos + 1);
      if (end == std::string_view::npos) fail();
      std::string_view tok = text.substr(pos + 1, end - pos - 1);
      pos = end + 1;
      return tok;
    }
    size_t start = pos;
    while (pos < text.size() && text[pos] != ':' && text[pos] != ',' && text[pos] != '}') ++pos;
    return trimmed(text.substr(start, pos - start));
  };
  auto expect = [&](char c) {
    skipBlanks();
    if (pos >= text.size() || text[pos] != c) fail();
    ++pos;
  };
  skipBlanks();
  expect('{');
  std::string_view encodedFlag;
  for (int member = 1; member <= 4; ++member) {
    readToken();
    expect(':');
    std::string_view v = readToken();
    if (member == 3) encodedFlag = v;
    expect(',');
  }
  readToken();
  expect(':');
  size_t close = text.rfind('}');
  if (close == std::string_view::npos || close < pos) fail();
  std::string_view value = trimmed(text.substr(pos, close - pos));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  else if (value == "null") return {};
  if (equalsNoCase(encodedFlag, "true")) return base64Decode(value);
  auto has = [&](char c) { return value.find(c) != std::string_view::npos; };
  if ((has('{') && has('}')) || (has('[') && has(']'))) return std::string(value);
  return unescapeText(value);
}

}  // namespace duna
