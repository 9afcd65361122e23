/*
 * Turns the rows of a query into dataset JSON text while they are being fetched. `Query::open`
 * drives a `ResultDataSink`, which builds field definitions from the column descriptions, converts
 * each row and hands it to the JSON writer; `writeResultData` then closes the text. What the
 * descriptions lack, such as primary keys, identity and declared precision, is read from the
 * system tables. Those reads are kept in a map shared by all connections under a mutex, until they
 * age out or `forgetCatalogue` drops them.
 */
#include "pooler/result_data.h"

#include <firebird/Interface.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/text_codec.h"
#include "db/sql_text.h"
#include "dataset/dataset_json.h"

namespace duna::pooler {
namespace {

// Firebird's character set for raw bytes: columns in it become byte fields, not texts.
constexpr unsigned kCharsetOctets = 1;

// Column lengths come in bytes but field sizes count characters: a UTF8 VARCHAR(20) has length 80,
// and 80 / 4 = 20.
unsigned bytesPerChar(unsigned charSet) {
  switch (charSet) {
    case 4: return 4;  // UTF8
    case 3: return 3;  // UNICODE_FSS
    default: return 1;
  }
}

// What the catalogue says of one column of a table.
struct CatalogueField {
  bool primary = false;
  bool required = false;
  bool identity = false;
  // 0 means no declared precision; `fieldOf` then falls back on the storage type.
  int precision = 0;
};
using CatalogueTable = std::map<std::string, CatalogueField>;

// `readCatalogue` takes these columns by position, so their order must not change alone. A
// column's own null flag goes before its domain's, so NOT NULL on the domain counts too.
constexpr std::string_view kCatalogueFieldsSql =
    "SELECT TRIM(RF.RDB$FIELD_NAME), COALESCE(RF.RDB$NULL_FLAG, F.RDB$NULL_FLAG, 0), RF.RDB$IDENTITY_TYPE,\n"
    "  F.RDB$FIELD_PRECISION,\n"
    "  (SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS RC\n"
    "   JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = RC.RDB$INDEX_NAME\n"
    "   WHERE RC.RDB$RELATION_NAME = RF.RDB$RELATION_NAME AND RC.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY'\n"
    "     AND S.RDB$FIELD_NAME = RF.RDB$FIELD_NAME)\n"
    "FROM RDB$RELATION_FIELDS RF\n"
    "LEFT JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE\n"
    "WHERE RF.RDB$RELATION_NAME = :RELATION";

CatalogueTable readCatalogue(db::Connection& conn, const std::string& relation) {
  CatalogueTable t;
  db::Query q(conn, kCatalogueFieldsSql);
  q.setParam("RELATION", db::Value(relation));
  q.open();
  for (const auto& row : q.rows()) {
    CatalogueField f;
    f.required = row[1].asInt32() != 0;
    // Only null means "no identity"; 0 is a valid identity type, so the value must not be tested.
    f.identity = !row[2].isNull();
    f.precision = row[3].asInt32();
    f.primary = row[4].asInt64() > 0;
    t.emplace(row[0].asString(), f);
  }
  return t;
}

// Catalogue reads kept for kCatalogueLife per database location and table.
constexpr auto kCatalogueLife = std::chrono::seconds(30);
// The age is taken from the steady clock, so setting the system time neither prolongs nor shortens
// a read's life.
struct KeptCatalogue {
  CatalogueTable table;
  std::chrono::steady_clock::time_point read;
};
// Guards `keptCatalogue`; hold it for every access to the map.
std::mutex catalogueMutex;
std::map<std::pair<std::string, std::string>, KeptCatalogue> keptCatalogue;

// Returns a copy, because another thread may clear the map as soon as the lock is released.
CatalogueTable catalogueOf(db::Connection& conn, const std::string& relation) {
  const auto key = std::make_pair(conn.openedWith().database, relation);
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock is given up before the catalogue is queried, so a slow read does not hold up other
    // connections. Two threads may then read the same table at once; the later one overwrites an
    // equivalent entry.
    std::lock_guard lock(catalogueMutex);
    auto it = keptCatalogue.find(key);
    if (it != keptCatalogue.end() && now - it->second.read < kCatalogueLife) return it->second.table;
  }
  CatalogueTable t = readCatalogue(conn, relation);
  std::lock_guard lock(catalogueMutex);
  // Keeps the map from growing without end: once it holds more than 1000 tables it starts afresh,
  // which costs only new reads.
  if (keptCatalogue.size() > 1000) keptCatalogue.clear();
  keptCatalogue[key] = {t, now};
  return t;
}

// Digits assumed for a scaled column without a declared precision, such as a computed expression.
int defaultPrecision(unsigned type) {
  switch (type) {
    case SQL_SHORT: return 4;
    case SQL_LONG: return 9;
    default: return 18;
  }
}

// `cat` is null for columns that come from no table field; such a field keeps the defaults for its
// key and identity marks.
FieldDef fieldOf(const db::Column& c, const CatalogueField* cat) {
  FieldDef f;
  f.name = c.name;
  // NUMERIC and DECIMAL columns arrive as integers with a negative scale: NUMERIC(9,2) as SQL_LONG
  // with scale -2.
  const bool scaled = c.scale < 0 && (c.type == SQL_SHORT || c.type == SQL_LONG || c.type == SQL_INT64);
  switch (c.type) {
    case SQL_SHORT: f.type = DataType::Smallint; break;
    case SQL_LONG: f.type = DataType::Integer; break;
    case SQL_INT64: f.type = DataType::Largeint; break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: f.type = DataType::Float; break;
    case SQL_FLOAT: f.type = DataType::Single; break;
    case SQL_TEXT:
      f.type = c.charSet == kCharsetOctets ? DataType::Bytes : DataType::FixedChar;
      f.size = static_cast<int>(c.length / bytesPerChar(c.charSet));
      break;
    case SQL_VARYING:
      f.type = c.charSet == kCharsetOctets ? DataType::VarBytes : DataType::String;
      f.size = static_cast<int>(c.length / bytesPerChar(c.charSet));
      break;
    case SQL_BLOB: f.type = c.subType == 1 ? DataType::Memo : DataType::Blob; break;
    case SQL_TYPE_DATE: f.type = DataType::Date; break;
    case SQL_TYPE_TIME: f.type = DataType::Time; break;
    case SQL_TIMESTAMP: f.type = DataType::DateTime; break;
    case SQL_BOOLEAN: f.type = DataType::Boolean; break;
    default: f.type = DataType::String; break;
  }
  if (scaled) {
    // Overrides the integer type chosen above: scale -2 gives BCD with `scale` 2, scale -6 gives
    // FMTBcd with `scale` 6.
    f.type = -c.scale <= 4 ? DataType::BCD : DataType::FMTBcd;
    f.precision = cat && cat->precision > 0 ? cat->precision : defaultPrecision(c.type);
    f.scale = -c.scale;
  }
  // Either source is enough to make the field required.
  f.required = !c.nullable || (cat && cat->required);
  if (cat) {
    f.primaryKey = cat->primary;
    f.autoIncrement = cat->identity;
  }
  return f;
}

// A text cut to `chars` UTF-8 characters.
void cutToLength(std::string& s, int chars) {
  // No more bytes than characters allowed means nothing to cut, which spares most short texts the
  // scan. A size of 0 or less means no limit.
  if (chars <= 0 || s.size() <= static_cast<size_t>(chars)) return;
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut never splits
    // one.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // "añb" cut to 2: "a" and "ñ" count 1 and 2, and at "b", byte 3, the limit is reached, so the
    // first 3 bytes stay.
    if (n++ == chars) {
      s.resize(i);
      return;
    }
  }
}

// The field value of a fetched value; texts and bytes are moved, not copied.
FieldValue toFieldValue(db::Value& v, const FieldDef& f) {
  return std::visit(
      [&](auto& x) -> FieldValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return {};
        else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
          // A whole number in a decimal field is made a Decimal so that it is written as the
          // field's type, not as an integer.
          if (f.type == DataType::BCD || f.type == DataType::FMTBcd) return Decimal::fromDouble(static_cast<double>(x));
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // A decimal field's double (a scaled integer's) is written as the text its
          // Decimal would give, without making that Decimal.
          return x;
        } else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, std::string>) {
          // Cut in place before the move; the fetched row no longer holds the text afterwards.
          cutToLength(x, f.size);
          return std::move(x);
        } else if constexpr (std::is_same_v<T, db::DateTime>) return DateTime{x.toDays()};
        else return Bytes{std::move(x.data)};
      },
      v.variant());
}

}  // namespace

// Looks at the first word only: "  alter table T" is upper-cased, its blanks are skipped and ALTER
// matches. EXECUTE is included because a block or procedure can change metadata from within. A
// needless match costs one more catalogue read.
bool changesMetadata(std::string_view sql) {
  const std::string text = db::upperAscii(sql);
  const size_t start = text.find_first_not_of(" \t\r\n(");
  if (start == std::string::npos) return false;
  for (std::string_view verb : {"CREATE", "ALTER", "DROP", "RECREATE", "EXECUTE", "COMMENT"})
    if (text.compare(start, verb.size(), verb) == 0) return true;
  return false;
}

// Drops every table of every database, since the statement is not parsed for the table it changes.
void forgetCatalogue() {
  std::lock_guard lock(catalogueMutex);
  keptCatalogue.clear();
}

std::vector<FieldDef> resultFields(db::Connection& conn, const std::vector<db::Column>& columns) {
  // A copy for this result alone: each table is looked up once, and `cat` can point into it
  // without the lock, as map entries do not move when others are added.
  std::map<std::string, CatalogueTable> catalogue;
  std::vector<FieldDef> out;
  std::set<std::string> used;
  for (const auto& c : columns) {
    const CatalogueField* cat = nullptr;
    if (!c.relation.empty() && !c.field.empty()) {
      auto it = catalogue.find(c.relation);
      if (it == catalogue.end()) it = catalogue.emplace(c.relation, catalogueOf(conn, c.relation)).first;
      auto f = it->second.find(c.field);
      if (f != it->second.end()) cat = &f->second;
    }
    FieldDef def = fieldOf(c, cat);
    // Names must differ regardless of case: columns ID, id, ID become ID, id_1, ID_2, the last
    // because id_1 is already taken.
    std::string key = toLower(def.name);
    for (int n = 1; used.count(key); ++n) {
      def.name = c.name + "_" + std::to_string(n);
      key = toLower(def.name);
    }
    used.insert(key);
    out.push_back(std::move(def));
  }
  return out;
}

namespace {

// Rows written into the text as they come from the database.
class ResultDataSink : public db::RowSink {
 public:
  ResultDataSink(db::Connection& conn, JsonSink& out, bool encodeStrings)
      : conn_(conn), out_(out), encodeStrings_(encodeStrings) {}
  void columns(const std::vector<db::Column>& columns) override {
    // Fields come first: the writer is built from them, and `row` converts each value by the
    // definition at the same position.
    fields_ = resultFields(conn_, columns);
    values_.resize(fields_.size());
    writer_.emplace(out_, fields_, kResultDataTag, encodeStrings_);
  }
  // Discards the rows written so far. `columns` must come again before the next `row`, which uses
  // the writer unchecked.
  bool restart() override {
    writer_.reset();
    out_.rewind();
    return true;
  }
  void row(db::Row& row) override {
    // A row shorter than the field list is filled up with nulls, and each slot is overwritten, so
    // nothing of the previous row remains.
    for (size_t i = 0; i < fields_.size(); ++i)
      values_[i] = i < row.size() ? toFieldValue(row[i], fields_[i]) : FieldValue();
    writer_->row(values_.data());
  }
  void finish() {
    // A statement that returned no columns still gets a complete, empty dataset.
    if (!writer_) columns({});
    writer_->finish();
  }

 private:
  db::Connection& conn_;
  JsonSink& out_;
  bool encodeStrings_;
  std::vector<FieldDef> fields_;
  std::vector<FieldValue> values_;
  // Optional because the writer needs the fields, which are unknown until `columns` is called.
  std::optional<DatasetJsonWriter> writer_;
};

// Rows fetched and dropped.
class DiscardRows : public db::RowSink {
 public:
  void columns(const std::vector<db::Column>&) override {}
  void row(db::Row&) override {}
  bool restart() override { return true; }
};

}  // namespace

// When `open` throws, `finish` is skipped and the text stays incomplete, so the caller must
// discard it.
void writeResultData(db::Connection& conn, db::Query& query, JsonSink& out, bool encodeStrings) {
  ResultDataSink sink(conn, out, encodeStrings);
  query.open(sink);
  sink.finish();
}

// Fetches to the end, so a failure that appears only while rows are read is still reported.
void fetchAndDrop(db::Query& query) {
  DiscardRows sink;
  query.open(sink);
}

}  // namespace duna::pooler
