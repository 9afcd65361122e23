// The parameter list text of pooler requests and the conversion of its values.
#include <gtest/gtest.h>

#include "pooler/pooler_client.h"
#include "pooler/param_list.h"

using namespace duna;
using namespace duna::pooler;

TEST(ParamList, ReadsObjectsByPosition) {
  // Members are read by position: the second object's first four keys are arbitrary, and only the
  // fifth key matters, as the parameter's name.
  const auto ps = readParamList(
      "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"NOME\":\"" +
      base64Encode("Ação") + "\"}, {\"a\":1, \"b\":\"odINOUT\", \"c\":\"false\", \"d\":\"ovLargeint\", \"COD,IGO\":42}");
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].name, "nome");
  EXPECT_EQ(ps[0].direction, Direction::odIN);
  EXPECT_EQ(paramValue(ps[0]).asString(), "Ação");
  // The statement name drops the comma as well as the case: "COD,IGO" gives "codigo".
  EXPECT_EQ(statementParamName(ps[1]), "codigo");
  EXPECT_EQ(ps[1].valueType, DataType::Largeint);
  EXPECT_EQ(paramValue(ps[1]), db::Value(int64_t{42}));
  EXPECT_TRUE(readParamList("  ").empty());
}

TEST(ParamList, RejectsTextsThatAreNoList) {
  // The second text is valid JSON but has one member where five are needed; the last is never
  // closed.
  for (const char* text : {"abc", "{\"a\":1}", "[1, 2]", "{\"ObjectType\":\"toParam\""})
    EXPECT_THROW(readParamList(text), std::runtime_error) << text;
}

TEST(ParamList, ConvertsByValueType) {
  auto value = [](const char* type, const char* v, bool encoded = false) {
    Param p;
    p.name = "p";
    p.valueType = *parseValueTypeName(type);
    p.encoded = encoded;
    p.value = v;
    p.isNull = false;
    return paramValue(p);
  };
  EXPECT_EQ(value("ovInteger", " 12 "), db::Value(int32_t{12}));
  // 4000000000 exceeds the 32-bit signed maximum of 2147483647, so the value must widen to 64
  // bits.
  EXPECT_EQ(value("ovLongWord", "4000000000"), db::Value(int64_t{4000000000}));
  // The D takes the place of the decimal point.
  EXPECT_EQ(value("ovFloat", "12D5"), db::Value(12.5));
  EXPECT_EQ(value("ovCurrency", "-0.25"), db::Value(-0.25));
  // Seconds counted from 1899-12-30: 45292 days * 86400 + 43200 = 3913272000, noon on 2024-01-01.
  EXPECT_EQ(value("ovDateTime", "3913272000"), db::Value(db::DateTime{2024, 1, 1, 12, 0, 0, 0}));
  EXPECT_EQ(value("ovDate", "2024-01-01"), db::Value(db::DateTime{2024, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(value("ovBoolean", "TRUE"), db::Value(true));
  // Empty blobs and strings become the default value, not empty text.
  EXPECT_EQ(value("ovBlob", ""), db::Value());
  EXPECT_EQ(value("ovString", ""), db::Value());
  EXPECT_EQ(value("ovString", "  a  "), db::Value("  a  "));
  EXPECT_EQ(value("ovString", "w6k=", true), db::Value("é"));
  // Covers overflow, a second D and a fraction for an integer type; "***" fails as a blob even
  // with encoded false.
  for (auto [type, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"ovInteger", "abc"}, {"ovInteger", "99999999999"}, {"ovFloat", "1D2D3"}, {"ovDateTime", "ontem"},
           {"ovBoolean", "talvez"}, {"ovBlob", "***"}, {"ovSmallint", "1.5"}})
    EXPECT_THROW(value(type, v), std::runtime_error) << type << " " << v;
}
