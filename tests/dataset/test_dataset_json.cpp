/*
 * Writes TMemTable contents as dataset JSON, reads such texts back and checks the exact bytes, the
 * resulting tables and the failure messages. The writer puts the field definitions before the
 * lines; the reader builds the fields from those definitions and then fills each row by position.
 * Small helpers assemble texts from parts, so that a test can break one part and keep the rest
 * valid. The later tests cover the single-value text, the table's own cursor and conversions, and
 * the sink that takes a text in pieces. A table must be open before its rows are touched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "base/base64.h"
#include "dataset/dataset_json.h"
#include "dataset/lenient_json.h"

using namespace duna;

namespace {

// Serves both as the output expected from the writer and as input for the reader, so even the
// blanks after the commas count. "rdwtable" is the member name written when the tag is empty.
const std::string kExample =
    R"({"ObjectType":"toDataset", "Direction":"odINOUT", "Encoded":"true", "ValueType":"ovDataSet", "rdwtable":[{"fields":[{"Field":"CODIGO_ANTIGO", "Type":"ftInteger", "Primary":"N", "Required":"N", "Size":0, "Precision":0, "ReadOnly":"N", "Autogeneration":"N"}, {"Field":"CODIGO_NOVO", "Type":"ftInteger", "Primary":"N", "Required":"N", "Size":0, "Precision":0, "ReadOnly":"N", "Autogeneration":"N"}], "buildside":"D"}, {"lines":[{"line0":[1, 57]}]}]})";

// append() has to come first: setValue() on an open table without a row fails with "Dataset not in
// edit or insert mode". Values go in by field position, so their order must be that of the
// addField() calls.
void addRow(TMemTable& t, const std::vector<FieldValue>& values) {
  t.append();
  for (size_t i = 0; i < values.size(); ++i) t.setValue(i, values[i]);
}

// Comes back open and without rows. The failure tests use it as a target that is already open,
// which shows that a failed read closes it.
TMemTable mappingTable() {
  TMemTable t;
  t.addField({.name = "CODIGO_ANTIGO", .type = DataType::Integer});
  t.addField({.name = "CODIGO_NOVO", .type = DataType::Integer});
  t.open();
  return t;
}

// A dataset text with the given definitions and lines (the members' inner text).
std::string datasetText(const std::string& fields, const std::string& lines, const char* encoded = "false") {
  // The parts are pasted in unchanged, without escaping or checks, which lets a test pass broken
  // fields or lines inside an otherwise valid frame. Either part may be empty.
  return std::string(R"({"ObjectType":"toDataset", "Direction":"odINOUT", "Encoded":")") + encoded +
         R"(", "ValueType":"ovDataSet", "rdwtable":[{"fields":[)" + fields + R"(], "buildside":"D"}, {"lines":[)" +
         lines + "]}]}";
}
// The size is written as a bare number and the precision is fixed at 0; a test that needs a
// malformed definition writes it out by hand.
std::string def(const std::string& name, const std::string& type, int size = 0, const char* primary = "N",
                const char* autoinc = "N") {
  return R"({"Field":")" + name + R"(", "Type":")" + type + R"(", "Primary":")" + primary +
         R"(", "Required":"N", "Size":)" + std::to_string(size) + R"(, "Precision":0, "ReadOnly":"N", "Autogeneration":")" +
         autoinc + "\"}";
}

// Turns an expected exception into its message, so that a test can compare the wording. A call
// that does not throw gives a text no test expects, and so fails the comparison.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// The text of the first line's values, as the writer put them.
std::string firstLine(const std::string& text) {
  // The opening mark is 9 characters long, so the values start at +9. The ending closes the values
  // and the line, the list of lines and its object, then the table and the whole text. This suits
  // a table of one row: with more, the result would run on to the last row's values.
  auto at = text.find("\"line0\":[");
  return text.substr(at + 9, text.rfind("]}]}]}") - at - 9);
}

}  // namespace

TEST(DatasetJson, WritesTheMappingExampleByteForByte) {
  TMemTable t = mappingTable();
  addRow(t, {int64_t{1}, int64_t{57}});
  JsonValueHolder holder;
  holder.LoadFromDataset("", t, true);
  EXPECT_EQ(holder.ToJSON(), kExample);

  addRow(t, {int64_t{2}, int64_t{58}});
  // Loading again replaces what the holder had. Line names count from 0, so the second row is
  // "line1".
  holder.LoadFromDataset("", t, true);
  EXPECT_NE(holder.ToJSON().find(R"({"lines":[{"line0":[1, 57]}, {"line1":[2, 58]}]}]})"), std::string::npos);
  EXPECT_EQ(t.recNo(), 0u);  // the writer leaves the cursor on the first row

  // The pooler's tag is written in lower case; an empty table has an empty list of lines.
  TMemTable empty = mappingTable();
  std::string text = datasetToJson(empty, "RESULTDATA", false);
  EXPECT_NE(text.find(R"("Encoded":"false", "ValueType":"ovDataSet", "resultdata":[{"fields":[)"), std::string::npos);
  EXPECT_NE(text.find(R"({"lines":[]}]})"), std::string::npos);

  // A closed table is opened by the writer.
  TMemTable closed;
  closed.addField({.name = "A", .type = DataType::String});
  EXPECT_NO_THROW(datasetToJson(closed, "", true));
  EXPECT_TRUE(closed.active());
}

TEST(DatasetJson, ReadsTheMappingExample) {
  TMemTable t;
  JsonValueHolder().WriteToDataset(kExample, t);
  ASSERT_TRUE(t.active());
  ASSERT_EQ(t.fields().size(), 2u);
  EXPECT_EQ(t.fields()[1].name, "CODIGO_NOVO");
  EXPECT_EQ(t.fields()[1].type, DataType::Integer);
  ASSERT_EQ(t.rowCount(), 1u);
  // Fields are found by name without regard to case.
  EXPECT_EQ(t.asInteger("codigo_antigo"), 1);
  EXPECT_EQ(t.asInteger("CODIGO_NOVO"), 57);
}

// Every field type written with each encoded flag and read back: what goes in comes
// out, with the wire form where it is fixed.
TEST(DatasetJson, EveryFieldTypeRoundTrips) {
  // Holds a two-byte character, quotes, a slash, a backslash, a tab and a line feed, so that the
  // plain form has to escape some characters and leave others as they are.
  const std::string text = "S\xC3\xA3o \"Paulo\"/\\ \t\n";
  // The length is given because the bytes begin with a NUL, at which a string made from the bare
  // literal would end.
  const std::string bytes("\0\x01\xFF\"\\", 5);
  // The index into kTypeNames is taken as the DataType itself, so names and enumerators must stand
  // in the same order. A type added to both is tested here without further work, with a sample
  // value chosen by its class.
  for (size_t ti = 0; ti < kTypeNames.size(); ++ti) {
    auto type = static_cast<DataType>(ti);
    FieldValue in;
    std::string wireTrue, wireFalse;  // empty: not checked
    switch (valueClassOf(type)) {
      case ValueClass::Integer:
        in = int64_t{-1234};
        break;
      case ValueClass::Boolean:
        in = true;
        wireTrue = wireFalse = "true";
        break;
      case ValueClass::Float:
        in = -1234.5;
        // "D" stands for the decimal point and the number is not quoted, so this is not a standard
        // JSON number.
        wireTrue = wireFalse = "-1234D5";
        break;
      case ValueClass::Decimal:
        in = *Decimal::parse("-1234.05");
        // The zero after the mark has to survive: "D5" would read back as .5 instead of .05.
        wireTrue = wireFalse = "-1234D05";
        break;
      case ValueClass::DateTime:
        in = encodeDateTime(2024, 1, 1, 8, 30);
        // Seconds since 1899-12-30, in quotes: 45292 days of 86400 seconds are 3913228800, and
        // 08:30 adds 30600.
        wireTrue = wireFalse = "\"3913259400\"";
        break;
      case ValueClass::Bytes:
        in = Bytes{bytes};
        wireTrue = wireFalse = "\"" + base64Encode(bytes) + "\"";
        break;
      case ValueClass::Text:
        in = text;
        break;
    }
    // These three integer types are written bare; the others of the integer class are written in
    // quotes.
    if (type == DataType::Smallint || type == DataType::Integer || type == DataType::Largeint)
      wireTrue = wireFalse = "-1234";
    else if (valueClassOf(type) == ValueClass::Integer)
      wireTrue = wireFalse = "\"-1234\"";
    // These text types follow the encoded flag: Base64 when it is set, otherwise escaped text in
    // which the slash is escaped too and the UTF-8 bytes stay as they are. The memo types below
    // are Base64 with either flag.
    if (type == DataType::String || type == DataType::FixedChar || type == DataType::WideString) {
      wireTrue = "\"" + base64Encode(text) + "\"";
      wireFalse = R"("S)" "\xC3\xA3" R"(o \"Paulo\"\/\\ \t\n")";
    }
    if (type == DataType::Memo || type == DataType::FmtMemo || type == DataType::WideMemo)
      wireTrue = wireFalse = "\"" + base64Encode(text) + "\"";

    for (bool encoded : {true, false}) {
      SCOPED_TRACE(fieldTypeName(type) + (encoded ? " encoded" : " plain"));
      TMemTable t;
      t.addField({.name = "V", .type = type, .size = 40});
      // A second field of the same type stays null, to show that null is written bare and read
      // back as null for this type.
      t.addField({.name = "N", .type = type});
      t.open();
      addRow(t, {in, FieldValue{}});
      std::string json = datasetToJson(t, "", encoded);
      const std::string& wire = encoded ? wireTrue : wireFalse;
      if (!wire.empty()) {
        EXPECT_EQ(firstLine(json), wire + ", null");
      }
      // Extended has no name of its own on the wire: it is written as Float and therefore comes
      // back as Float, which the type check after reading allows for.
      std::string typeName = fieldTypeName(type == DataType::Extended ? DataType::Float : type);
      EXPECT_NE(json.find("\"Type\":\"" + typeName + "\""), std::string::npos);

      TMemTable back;
      ASSERT_NO_THROW(datasetFromJson(json, back)) << json;
      ASSERT_EQ(back.rowCount(), 1u);
      EXPECT_EQ(back.fields()[0].type, type == DataType::Extended ? DataType::Float : type);
      // Compares the variant as a whole, so the value must come back in the same alternative and
      // not merely look equal after a conversion.
      EXPECT_EQ(back.value("V"), in) << json;
      EXPECT_TRUE(back.isNull("N"));
    }
  }
}

TEST(DatasetJson, FloatAndDateTimeForms) {
  // Numbers carry at most 15 significant digits: 0.1 + 0.2 becomes "0D3", and 123456789.123456789
  // ends in "D123457". The exponent form starts at 1E15, which would need 16 digits, and also
  // serves small values such as 1D5E-5. Negative zero loses its sign.
  const std::pair<double, const char*> floats[] = {
      {12.5, "12D5"},         {-0.75, "-0D75"},        {3.0, "3"},           {0.000015, "1D5E-5"},
      {1e20, "1E20"},         {123456789.123456789, "123456789D123457"}, {0.1 + 0.2, "0D3"},
      {-0.0, "0"},            {1e15, "1E15"},          {123456789012345.0, "123456789012345"}};
  for (const auto& [value, wire] : floats) {
    TMemTable t;
    t.addField({.name = "F", .type = DataType::Float});
    t.open();
    addRow(t, {value});
    std::string json = datasetToJson(t, "", true);
    EXPECT_EQ(firstLine(json), wire);
    TMemTable back;
    datasetFromJson(json, back);
    // The value read back is compared with the formatted number and not with the original, because
    // digits past the fifteenth are already lost in the text.
    EXPECT_DOUBLE_EQ(back.asFloat("F"), std::stod(formatFloat(value)));
  }

  // The general form agrees with printf's %.15G (exponent without "+" and leading zeros)
  // over random bit patterns and short decimals.
  auto printfForm = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15G", v);
    std::string out = buf;
    auto e = out.find('E');
    if (e != std::string::npos) {
      // Rewrites the exponent as the writer does: printf's "1.5E-05" becomes "1.5E-5" and "1E+20"
      // becomes "1E20". The sign is taken off first, so that the zeros to remove stand at the
      // front.
      std::string exp = out.substr(e + 1);
      bool negative = exp[0] == '-';
      exp = exp.substr(1);
      while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
      out = out.substr(0, e + 1) + (negative ? "-" : "") + exp;
    }
    return out == "-0" ? std::string("0") : out;
  };
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    double v;
    if (i % 2) {
      // Odd rounds take 64 random bits as a double, which reaches very large and very small
      // exponents; infinities and NaN are skipped.
      uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) continue;
    } else {
      // Even rounds take a whole number from -1000000000 to 1000000000 and divide it by a power of
      // ten from 1 to 10000000. The remainder is cast to signed before the subtraction, as an
      // unsigned difference would wrap around below zero.
      v = static_cast<double>(static_cast<int64_t>(rng() % 2000000001) - 1000000000) / std::pow(10.0, rng() % 8);
    }
    ASSERT_EQ(formatFloat(v), printfForm(v)) << std::hexfloat << v;
  }

  // A decimal field may be given the double of a scaled integer (as the pooler's rows
  // give a NUMERIC column) instead of its Decimal: the line is the same.
  for (int i = 0; i < 200000; ++i) {
    // Shifting by 1 to 63 bits leaves numbers of 63 bits down to a single one, so short and long
    // numbers both occur and each fits a signed 64-bit integer. The sign alternates with the
    // round.
    const int64_t unscaled = static_cast<int64_t>(rng() >> (1 + rng() % 63)) * (i % 2 ? 1 : -1);
    const double v = static_cast<double>(unscaled) / std::pow(10.0, static_cast<double>(1 + rng() % 18));
    char viaDouble[kMaxFloatChars], viaDecimal[kMaxFloatChars];
    // writeFloat() returns the end of what it wrote, and the strings compared below are built from
    // that pointer, not up to a terminating NUL.
    char* endDouble = writeFloat(viaDouble, v, 'D');
    char* endDecimal = writeFloat(viaDecimal, Decimal::fromDouble(v).toDouble(), 'D');
    ASSERT_EQ(std::string(viaDouble, endDouble), std::string(viaDecimal, endDecimal)) << unscaled;
  }

  // Whole seconds, ties to even; 1899-12-30 and before read back as null.
  const std::pair<double, const char*> dates[] = {{1.0 / 256, "\"338\""},  // 337.5 s
                                                  {3.0 / 256, "\"1012\""},  // 1012.5 s
                                                  {0.0, "\"0\""},
                                                  {-1.25, "\"-108000\""},
                                                  {30600.0 / 86400, "\"30600\""}};
  // 1/256 of a day is exact in binary, so 337.5 and 1012.5 seconds are true ties: the first goes
  // up to 338 and the second down to 1012, where rounding halves up would give 1013.
  for (const auto& [days, wire] : dates) {
    TMemTable t;
    t.addField({.name = "D", .type = DataType::DateTime});
    t.open();
    addRow(t, {DateTime{days}});
    std::string json = datasetToJson(t, "", true);
    EXPECT_EQ(firstLine(json), wire);
    TMemTable back;
    datasetFromJson(json, back);
    if (days <= 0) {
      EXPECT_TRUE(back.isNull("D"));
    } else {
      // Rounding to whole seconds may move the value by half a second; 0.6 leaves a little room
      // for the arithmetic.
      EXPECT_NEAR(back.asDateTime("D").days, days, 0.6 / 86400);
    }
  }
  EXPECT_EQ(dateTimeToString(encodeDateTime(2024, 1, 1)), "2024-01-01 00:00:00");
  EXPECT_DOUBLE_EQ(encodeDateTime(2024, 1, 1).days * 86400, 3913228800.0);
}

TEST(DatasetJson, DefinitionsSizesAndKeys) {
  TMemTable t;
  t.addField({.name = "ID", .type = DataType::Integer, .primaryKey = true, .autoIncrement = true});
  t.addField({.name = "NOME", .type = DataType::String, .size = 60, .required = true});
  // For BCD and Float the wire member "Size" carries the precision, here 18, and "Precision"
  // carries the scale, here 4. For text, "Size" is the length.
  t.addField({.name = "VALOR", .type = DataType::BCD, .precision = 18, .scale = 4, .readOnly = true});
  t.addField({.name = "PESO", .type = DataType::Float, .precision = 15});
  t.open();
  std::string json = datasetToJson(t, "", true);
  EXPECT_NE(json.find(R"({"Field":"ID", "Type":"ftInteger", "Primary":"S", "Required":"N", "Size":0, "Precision":0, "ReadOnly":"N", "Autogeneration":"S"})"), std::string::npos);
  EXPECT_NE(json.find(R"({"Field":"NOME", "Type":"ftString", "Primary":"N", "Required":"S", "Size":60, "Precision":0, "ReadOnly":"N", "Autogeneration":"N"})"), std::string::npos);
  EXPECT_NE(json.find(R"({"Field":"VALOR", "Type":"ftBCD", "Primary":"N", "Required":"N", "Size":18, "Precision":4, "ReadOnly":"S", "Autogeneration":"N"})"), std::string::npos);
  EXPECT_NE(json.find(R"({"Field":"PESO", "Type":"ftFloat", "Primary":"N", "Required":"N", "Size":15, "Precision":0, "ReadOnly":"N", "Autogeneration":"N"})"), std::string::npos);

  TMemTable back;
  datasetFromJson(json, back);
  const auto& f = back.fields();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_TRUE(f[0].primaryKey);
  EXPECT_TRUE(f[0].autoIncrement);
  EXPECT_EQ(f[1].size, 60);
  EXPECT_FALSE(f[1].required);  // required, precision and read-only are not applied
  // The reader puts "Size" back into the precision for BCD and Float, while the 4 written as
  // "Precision" is dropped and the scale comes back as 0.
  EXPECT_EQ(f[2].precision, 18);
  EXPECT_EQ(f[2].scale, 0);
  EXPECT_FALSE(f[2].readOnly);
  EXPECT_EQ(f[3].precision, 15);
  EXPECT_EQ(f[3].size, 0);

  // Auto-increment needs the primary mark; marks are trimmed and any case.
  TMemTable k;
  datasetFromJson(datasetText(def("A", "ftInteger", 0, "N", "S") + ", " + def("B", "ftInteger", 0, " s ", "s"), ""), k);
  EXPECT_FALSE(k.fields()[0].autoIncrement);
  EXPECT_TRUE(k.fields()[1].primaryKey);
  EXPECT_TRUE(k.fields()[1].autoIncrement);
}

TEST(DatasetJson, ReaderEdgeCases) {
  // No "[": a fresh table stays closed and without fields; a filled one keeps its state.
  TMemTable fresh;
  datasetFromJson(R"({"ObjectType":"toDataset"})", fresh);
  datasetFromJson("", fresh);
  EXPECT_FALSE(fresh.active());
  EXPECT_TRUE(fresh.fields().empty());
  EXPECT_EQ(failureOf([&] { fresh.first(); }), "Cannot perform this operation on a closed dataset");

  // Duplicate and empty names add no field; the duplicate's values are never read.
  TMemTable dup;
  datasetFromJson(datasetText(def("A", "ftInteger") + ", " + def("a", "ftString") + ", " + def(" ", "ftString") +
                                  ", " + def("B", "ftInteger"),
                              R"({"line0":[1, "x", "y", 2]})"),
                  dup);
  // Four definitions leave two fields, but the skipped ones still use up their positions: of the
  // values 1, "x", "y" and 2, the last lands in B.
  ASSERT_EQ(dup.fields().size(), 2u);
  EXPECT_EQ(dup.asInteger("A"), 1);
  EXPECT_EQ(dup.asInteger("B"), 2);

  // Fewer values than fields leave the rest null; extra values are ignored.
  TMemTable lines;
  datasetFromJson(datasetText(def("A", "ftInteger") + ", " + def("B", "ftString"),
                              R"({"line0":[7]}, {"line1":[8, "b", 9, 10]}, {"other":[,]})"),
                  lines);
  // A line's member name does not matter: the one named "other" adds a row as well, and its lone
  // separator leaves the fields null.
  ASSERT_EQ(lines.rowCount(), 3u);
  EXPECT_TRUE(lines.isNull("B"));
  lines.next();
  EXPECT_EQ(lines.asString("B"), "b");
  lines.next();
  EXPECT_TRUE(lines.isNull("A"));

  // An empty slot keeps its position: the values after it land in their own fields.
  TMemTable slots;
  datasetFromJson(datasetText(def("A", "ftInteger") + ", " + def("B", "ftInteger") + ", " + def("C", "ftInteger"),
                              R"({"line0":[3101, , 5]}, {"line1":[, 7; ; 9]}, {"line2":[1, 2, 3, ]})"),
                  slots);
  // A semicolon separates values just as a comma does, so [, 7; ; 9] has four positions: empty, 7,
  // empty and 9.
  ASSERT_EQ(slots.rowCount(), 3u);
  EXPECT_EQ(slots.asInteger("A"), 3101);
  EXPECT_TRUE(slots.isNull("B"));
  EXPECT_EQ(slots.asInteger("C"), 5);
  slots.next();
  EXPECT_TRUE(slots.isNull("A"));
  EXPECT_EQ(slots.asInteger("B"), 7);
  EXPECT_TRUE(slots.isNull("C"));  // 9 stands in a fourth position
  slots.next();
  EXPECT_EQ(slots.asInteger("C"), 3);  // a trailing separator is no slot

  // Any member names, unknown type names give text fields, ftExtended comes back as float.
  TMemTable any;
  datasetFromJson(R"({"a":1, "b":2, "c":"FALSE", "d":4, "x":[{"f":[{"n":"T", "t":"ftNoSuchType"}, {"n":"E", "t":"ftextended", "p":"N", "r":"N", "s":0}]}, {"l":[{"z":["12D5", 12D5]}]}]})", any);
  // Members count by position and not by name: the third is the encoded flag, in any case of
  // letters, and the fifth is the table. With the flag false, "12D5" stays as it is for the text
  // field; taken as Base64 it would turn into other bytes. The bare 12D5 next to it is a number
  // for the float field.
  EXPECT_EQ(any.fields()[0].type, DataType::String);
  EXPECT_EQ(any.fields()[1].type, DataType::Extended);
  EXPECT_EQ(any.asString("T"), "12D5");
  EXPECT_DOUBLE_EQ(any.asFloat("E"), 12.5);

  // The word null: JSON null and any non-lower case form leave a text field null, the
  // lower-case form stores an empty text; empty texts store nothing outside text fields.
  TMemTable nulls;
  datasetFromJson(datasetText(def("S1", "ftString") + ", " + def("S2", "ftString") + ", " + def("S3", "ftString") +
                                  ", " + def("I1", "ftInteger") + ", " + def("I2", "ftInteger") + ", " +
                                  def("S4", "ftString") + ", " + def("D", "ftDateTime"),
                              R"({"line0":["null", "NULL", null, "null", "", "", "-5"]})"),
                  nulls);
  EXPECT_FALSE(nulls.isNull("S1"));
  EXPECT_EQ(nulls.asString("S1"), "");
  EXPECT_TRUE(nulls.isNull("S2"));
  EXPECT_TRUE(nulls.isNull("S3"));
  EXPECT_TRUE(nulls.isNull("I1"));
  EXPECT_TRUE(nulls.isNull("I2"));
  EXPECT_FALSE(nulls.isNull("S4"));
  // Minus five seconds lies before 1899-12-30, and such a date is read as null.
  EXPECT_TRUE(nulls.isNull("D"));

  // Booleans, octal and hexadecimal bare numbers, trimmed integers, a point as decimal mark.
  TMemTable misc;
  datasetFromJson(datasetText(def("B1", "ftBoolean") + ", " + def("B2", "ftBoolean") + ", " + def("B3", "ftBoolean") +
                                  ", " + def("I", "ftInteger") + ", " + def("H", "ftLargeint") + ", " +
                                  def("W", "ftWord") + ", " + def("F", "ftCurrency"),
                              R"({"line0":["1", "TRUE", "yes", 017, 0x7FFFFFFFFF, " 12 ", 2.25]})"),
                  misc);
  EXPECT_TRUE(misc.asBoolean("B1"));
  EXPECT_TRUE(misc.asBoolean("B2"));
  // A word other than the accepted ones counts as false and raises nothing.
  EXPECT_FALSE(misc.asBoolean("B3"));
  // A leading zero makes the number octal: 017 is 8 + 7 = 15. The hexadecimal value below needs 39
  // bits, so it also shows that a large integer field is not held to 32.
  EXPECT_EQ(misc.asInteger("I"), 15);
  EXPECT_EQ(misc.asInteger("H"), 0x7FFFFFFFFF);
  EXPECT_EQ(misc.asInteger("W"), 12);
  EXPECT_DOUBLE_EQ(misc.asFloat("F"), 2.25);

  // BOMs and CR LF pairs anywhere are removed first.
  TMemTable bom;
  std::string text = "\xEF\xBB\xBF" + kExample;
  text.insert(text.find("\"lines\""), "\r\n");
  // These are the three bytes of the UTF-8 mark, each encoded as a character of its own, as
  // happens when a text with a mark is converted to UTF-8 twice. They stand right before a number,
  // which could not be read if they stayed.
  text.insert(text.find("57"), "\xC3\xAF\xC2\xBB\xC2\xBF");
  datasetFromJson(text, bom);
  EXPECT_EQ(bom.asInteger("CODIGO_NOVO"), 57);

  // An unencoded text with a double quote is escaped and reads back unchanged.
  TMemTable q;
  q.addField({.name = "T", .type = DataType::String});
  q.open();
  addRow(q, {std::string("a \"quoted\" word")});
  std::string plain = datasetToJson(q, "", false);
  EXPECT_EQ(firstLine(plain), R"("a \"quoted\" word")");
  TMemTable qb;
  datasetFromJson(plain, qb);
  EXPECT_EQ(qb.asString("T"), "a \"quoted\" word");

  // A second read replaces definitions and rows.
  datasetFromJson(kExample, qb);
  EXPECT_EQ(qb.fields().size(), 2u);
  EXPECT_EQ(qb.rowCount(), 1u);
}

TEST(DatasetJson, ReaderFailures) {
  const std::string intField = def("A", "ftInteger");
  struct Case {
    std::string text;
    std::string message;
  };
  // The first group gets through the layout and fails on a value: 3000000000 is above the 32-bit
  // maximum, and "1D2D3" is quoted as '1.2.3' because the mark is replaced before the number is
  // read. The others fail on the layout, each with a message naming the level at fault. In the
  // last one the position counts from 1: the unexpected quote is character 9, and the rest of the
  // text from there follows.
  const Case cases[] = {
      {datasetText(intField, R"({"line0":["abc"]})"), "'abc' is not a valid integer value"},
      {datasetText(intField, R"({"line0":[1.5]})"), "'1.5' is not a valid integer value"},
      {datasetText(intField, R"({"line0":[3000000000]})"), "'3000000000' is not a valid integer value"},
      {datasetText(def("F", "ftFloat"), R"({"line0":[12X5]})"), "'12X5' is not a valid floating point value"},
      {datasetText(def("F", "ftBCD"), R"({"line0":["1D2D3"]})"), "'1.2.3' is not a valid floating point value"},
      {datasetText(def("D", "ftDate"), R"({"line0":["2024-01-01"]})"), "'2024-01-01' is not a valid integer value"},
      {datasetText(def("S", "ftString"), R"({"line0":["@@"]})", "true"), "Invalid Base64 text"},
      {datasetText(R"({"Field":"A", "Type":"ftString", "P":"N", "R":"N", "Size":"big"})", ""), "'big' is not a valid integer value"},
      {"x[1]", "Invalid JSON Data..."},
      {" {\"a\":[1]}", "Invalid JSON Data..."},
      {"{} [", "Invalid JSON Data..."},
      {datasetText("", ""), "Error on Parse JSON Data..."},
      {datasetText(def("", "ftString"), ""), "Error on Parse JSON Data..."},
      {"[1, 2]", "Invalid JSON Data... (a dataset text is an object, not an array)"},
      {R"({"a":1, "b":2, "c":3, "d":[4]})", "Invalid JSON Data... (the dataset object has fewer than five members)"},
      {R"({"a":1, "b":2, "c":3, "d":[4], "e":5})", "Invalid JSON Data... (the table member is not an array)"},
      {R"({"a":1, "b":2, "c":3, "d":4, "e":[{"fields":[{"Field":"A"}]}]})", "Invalid JSON Data... (the table has no lines element holding a list of lines)"},
      {R"({"a":1, "b":2, "c":3, "d":4, "e":[]})", "Invalid JSON Data... (the table has no definitions object holding a list of fields)"},
      {datasetText(intField, R"([1])"), "Invalid JSON Data... (a line is not an object holding a list of values)"},
      {datasetText("1", ""), "Invalid JSON Data... (a field definition is not an object)"},
      {datasetText(intField, R"({"line0":[[1]]})"), "Invalid JSON Data... (a value of field 'A' is an object or an array)"},
      {R"({"a":[1 "x"]})", R"(Expected a "," or "]" at character 9 of {"a":[1 "x"]} next to : "x"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TMemTable t = mappingTable();
    EXPECT_EQ(failureOf([&] { datasetFromJson(c.text, t); }), c.message);
    // The table was open and had fields before the call, so its being closed is the work of the
    // failed read.
    EXPECT_FALSE(t.active());  // a failed read leaves the table closed
  }

  // A bad value (or layout) before a syntax error: the syntax error is the fault named.
  const std::string syntaxLast[] = {
      datasetText(intField, R"({"line0":["abc"]}, {"line1":[1 "x"]})"),
      datasetText(intField, R"([1], {"line1":[1 "x"]})"),
  };
  for (const auto& text : syntaxLast) {
    SCOPED_TRACE(text);
    TMemTable t = mappingTable();
    // The reader must not report the bad first line as soon as it meets it, since the missing
    // comma in the second line takes precedence. A reader that converts values while it parses has
    // to hold their failures back until the syntax has been checked to the end.
    const std::string message = failureOf([&] { datasetFromJson(text, t); });
    // rfind() from position 0 tests for a beginning. The position itself differs between the two
    // texts, so only the wording around it is compared.
    EXPECT_EQ(message.rfind("Expected a \",\" or \"]\" at character ", 0), 0u) << message;
    EXPECT_NE(message.find(" next to : \"x\"]}"), std::string::npos) << message;
    EXPECT_FALSE(t.active());
  }
}

TEST(DatasetJson, SingleValueText) {
  // Stops inside the value of "Encoded", so each expected text below begins with true or false and
  // the closing quote.
  const char* head = R"({"ObjectType":"toObject", "Direction":"odINOUT", "Encoded":")";
  struct Case {
    std::string value;
    bool encoded;
    std::string wire;
    std::string readBack;
  };
  // In the plain form slashes and control characters are escaped but quotes are not. A text that
  // is itself a JSON object or array goes in unchanged, its slash included. A pair of quotes
  // around the whole text is dropped, so that value does not come back as it went in.
  const Case cases[] = {
      {"Ol\xC3\xA1", true, "true\", \"ValueType\":\"ovString\", \"TAGJSON\":\"T2zDoQ==\"}", "Ol\xC3\xA1"},
      {"a/b \"c\"\t", false, R"(false", "ValueType":"ovString", "TAGJSON":"a\/b \"c\"\t"})", "a/b \"c\"\t"},
      {R"({"x":"a/b"})", false, R"(false", "ValueType":"ovString", "TAGJSON":"{"x":"a/b"}"})", R"({"x":"a/b"})"},
      {"[1,2]", false, R"(false", "ValueType":"ovString", "TAGJSON":"[1,2]"})", "[1,2]"},
      {"\"quoted\"", false, R"(false", "ValueType":"ovString", "TAGJSON":"quoted"})", "quoted"},
      {"", true, R"(true", "ValueType":"ovString", "TAGJSON":""})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    JsonValueHolder h;
    h.SetValue(c.value, c.encoded);
    EXPECT_EQ(h.ToJSON(), head + c.wire);
    EXPECT_EQ(singleValueFromJson(h.ToJSON()), c.readBack);
  }
  EXPECT_THROW(singleValueFromJson("not json"), std::runtime_error);
  // Being valid JSON is not enough: an object with too few members is refused like a text that is
  // no JSON at all.
  EXPECT_THROW(singleValueFromJson(R"({"a":1, "b":2})"), std::runtime_error);
}

TEST(MemTable, CursorLookupsConversionsAndFilter) {
  TMemTable never;
  never.addField({.name = "X", .type = DataType::Integer});
  EXPECT_EQ(failureOf([&] { never.asInteger("X"); }), "Cannot perform this operation on a closed dataset");
  // Even asking for the end needs an open table; an open table without rows answers true instead,
  // as below.
  EXPECT_EQ(failureOf([&] { never.eof(); }), "Cannot perform this operation on a closed dataset");

  TMemTable t;
  t.addField({.name = "CODIGO", .type = DataType::Integer});
  t.addField({.name = "NOME", .type = DataType::String});
  t.addField({.name = "VALOR", .type = DataType::Float});
  t.addField({.name = "DATA", .type = DataType::DateTime});
  t.addField({.name = "PRECO", .type = DataType::FMTBcd});
  // Names are compared without regard to case, and the message gives the spelling of the name
  // refused.
  EXPECT_EQ(failureOf([&] { t.addField({.name = "nome"}); }), "Duplicate field name 'nome'");
  t.open();
  EXPECT_TRUE(t.eof());
  EXPECT_TRUE(t.isNull("CODIGO"));  // an empty table reads null
  EXPECT_EQ(failureOf([&] { t.setValue("CODIGO", int64_t{1}); }), "Dataset not in edit or insert mode");
  EXPECT_EQ(failureOf([&] { t.asInteger("VLR_UNITARIO"); }), "Field 'VLR_UNITARIO' not found");

  // The three rows give the same fields different kinds of values, which setValue() converts to
  // the field's type: "8" and 7.0 become integers, "10.10" becomes a decimal and a date without a
  // time becomes midnight.
  addRow(t, {int64_t{7}, std::string("a"), 1.5, encodeDateTime(2024, 5, 6, 7, 8, 9), std::string("10.10")});
  addRow(t, {std::string("8"), FieldValue{}, FieldValue{}, FieldValue{}, FieldValue{}});
  addRow(t, {7.0, std::string("c"), std::string("2.5"), std::string("2024-05-06"), 3.25});
  // A refused value leaves the old one in place: this row is still found under 7, and its VALOR
  // still reads 2.5, further down.
  EXPECT_EQ(failureOf([&] { t.setValue("CODIGO", std::string("x")); }), "'x' is not a valid integer value");
  EXPECT_EQ(failureOf([&] { t.setValue("VALOR", std::string("1,5")); }), "'1,5' is not a valid floating point value");

  t.first();
  EXPECT_FALSE(t.eof());
  EXPECT_EQ(t.asString("data"), "2024-05-06 07:08:09");
  EXPECT_EQ(t.asString("PRECO"), "10.1");
  EXPECT_EQ(t.asString("VALOR"), "1.5");
  t.next();
  EXPECT_EQ(t.asInteger("CODIGO"), 8);
  EXPECT_EQ(t.asInteger("VALOR"), 0);  // null reads 0, "" and the epoch
  EXPECT_EQ(t.asFloat("VALOR"), 0.0);
  EXPECT_EQ(t.asString("NOME"), "");
  EXPECT_EQ(t.asDateTime("DATA").days, 0.0);
  t.next();
  EXPECT_DOUBLE_EQ(t.asFloat("VALOR"), 2.5);
  EXPECT_EQ(t.asString("DATA"), "2024-05-06 00:00:00");
  EXPECT_EQ(std::get<Decimal>(t.value("PRECO")).text(), "3.25");
  t.next();
  EXPECT_TRUE(t.eof());
  // Moving past the last row sets the end mark but keeps the cursor on that row, number 2 counted
  // from 0.
  EXPECT_EQ(t.recNo(), 2u);

  // Rows whose field equals a value, by value and in table order.
  EXPECT_EQ(t.rowsWhere("codigo", int64_t{7}), (std::vector<size_t>{0, 2}));
  // The value sought is converted to the field's type before comparing, so the text "8" finds the
  // integer 8 and 7.0 finds both rows holding 7.
  EXPECT_EQ(t.rowsWhere("CODIGO", std::string("8")), (std::vector<size_t>{1}));
  EXPECT_EQ(t.rowsWhere("CODIGO", 7.0), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(t.rowsWhere("NOME", std::string("c")), (std::vector<size_t>{2}));
  EXPECT_TRUE(t.rowsWhere("CODIGO", int64_t{9}).empty());
  // Null is no value to search for and raises an error instead of finding the rows that are null.
  EXPECT_THROW(t.rowsWhere("CODIGO", FieldValue{}), std::runtime_error);

  // The text of a decimal has one form: needless zeros and the sign of zero go, and the exponent
  // is written out, so 1.5E3 is "1500".
  const std::pair<const char*, const char*> decimals[] = {
      {"0", "0"}, {"-0.0", "0"}, {"007.50", "7.5"}, {"1.5E3", "1500"}, {"-1.5e-3", "-0.0015"}, {".5", "0.5"}};
  for (const auto& [in, out] : decimals) EXPECT_EQ(Decimal::parse(in)->text(), out) << in;
  // parse() reports a number out of its range or malformed through an empty result and does not
  // throw.
  EXPECT_FALSE(Decimal::parse("1E99"));
  EXPECT_FALSE(Decimal::parse("1.2.3"));
}

// A text written piece by piece: as it is, or as its Base64 across pieces of every size;
// past the limit the writing fails and the string is let go.
TEST(JsonSink, PiecesBase64AndLimit) {
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 200000; ++i) text += static_cast<char>('a' + rng() % 26);
  for (bool base64 : {false, true}) {
    std::string out = "head:";
    JsonSink sink(out, base64, 0, 1000);
    for (size_t at = 0; at < text.size();) {
      // Pieces run from 0 to 69999 bytes. Base64 takes three bytes at a time, so the sink has to
      // carry one or two left-over bytes into the next piece; an encoding made piece by piece
      // would have padding in the middle. An empty piece changes nothing and the loop simply draws
      // again.
      const size_t n = std::min<size_t>(rng() % 70000, text.size() - at);
      sink.append(std::string_view(text).substr(at, n));
      at += n;
    }
    // Has to come before the text is read, because the last bytes and the padding are written only
    // once no more can follow.
    sink.finish();
    EXPECT_EQ(out, "head:" + (base64 ? base64Encode(text) : text));
    EXPECT_GE(out.capacity(), out.size() + 1000);  // the room asked for stays
  }
  std::string out;
  JsonSink limited(out, true, 1000, 0, "too large");
  try {
    // 10000 bytes would make 13336 characters of Base64, far past the limit of 1000, so the
    // failure has to come at the latest in finish().
    for (int i = 0; i < 100; ++i) limited.append(std::string(100, 'x'));
    limited.finish();
    ADD_FAILURE() << "no failure past the limit";
  } catch (const TextTooLarge& e) {
    EXPECT_STREQ(e.what(), "too large");
  }
  // The capacity is that of a new string: the memory has been released, where clear() alone would
  // usually keep it.
  EXPECT_EQ(out.capacity(), std::string().capacity());
}
