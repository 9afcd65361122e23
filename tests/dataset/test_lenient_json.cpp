/*
 * Feeds short texts to the parser and checks the value tree it returns or the exact message it
 * throws. The accepted cases look at a node's kind and its text, where numbers stay as characters
 * instead of becoming a machine number. Objects and arrays are walked by index where order matters
 * and through find where only the name does. Rejected texts go through one helper that turns the
 * exception into a string to compare, and the last test covers nesting depth.
 */
#include <gtest/gtest.h>

#include <string>

#include "dataset/lenient_json.h"

namespace json = duna::json;
using json::Kind;

namespace {
// Only ParseError is turned into text; another exception type escapes and fails the calling test.
// The fallback string matches no expected message, so a text that parses by mistake shows up as a
// mismatch.
std::string failureOf(const std::string& text) {
  try {
    json::parse(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "(no failure)";
}
}  // namespace

TEST(LenientJson, StandardJson) {
  auto v = json::parse(R"({"a":1, "b":[true, false, null, "x\"y\\z\/\b\t\n\f\r"], "c":{"d":-2.5e3}, "e":"\u00e9\ud83d\ude00"})");
  ASSERT_EQ(v.kind, Kind::Object);
  // The size is asserted, not just expected, because the indexing below would run past the vector
  // if members were absent.
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].name, "a");
  EXPECT_EQ(v.members[0].value.kind, Kind::Number);
  EXPECT_EQ(v.members[0].value.text, "1");
  const auto& b = v.members[1].value;
  ASSERT_EQ(b.elements.size(), 4u);
  EXPECT_TRUE(b.elements[0].boolean);
  EXPECT_EQ(b.elements[1].kind, Kind::Boolean);
  EXPECT_FALSE(b.elements[1].boolean);
  EXPECT_EQ(b.elements[2].kind, Kind::Null);
  EXPECT_EQ(b.elements[3].text, "x\"y\\z/\b\t\n\f\r");
  EXPECT_FALSE(b.elements[3].bare);
  EXPECT_EQ(v.find("C")->find("d")->text, "-2.5e3");
  EXPECT_EQ(v.find("e")->text, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v.find("missing"), nullptr);
}

// Each addition to plain JSON, with what it must read as.
TEST(LenientJson, Additions) {
  struct Case {
    const char* text;
    const char* member;  // looked up case-insensitively
    Kind kind;
    const char* value;
  };
  // Decimal numbers keep their spelling except for a leading plus. Octal and hex are rewritten in
  // decimal: 017 is 8 + 7 = 15, and 0X1e5 is 256 + 224 + 5 = 485, with e as a digit and not an
  // exponent. A bare word that fits no number form falls back to a string with its outer blanks
  // trimmed.
  const Case cases[] = {
      {"{'a':'say \"hi\"'}", "a", Kind::String, "say \"hi\""},
      {"{'a':'x\\'y'}", "a", Kind::String, "x'y"},
      {"{a=1}", "a", Kind::Number, "1"},
      {"{a=>2}", "a", Kind::Number, "2"},
      {"{a:1; b:2}", "b", Kind::Number, "2"},
      {"{a:1, b:2,}", "b", Kind::Number, "2"},
      {"{a:1; b:2;}", "b", Kind::Number, "2"},
      {"{# comment\n a:1}", "a", Kind::Number, "1"},
      {"{// comment\r\n a:1}", "a", Kind::Number, "1"},
      {"{/* a:2, */ a:/**/1}", "a", Kind::Number, "1"},
      {"{a:TRUE}", "a", Kind::Boolean, "true"},
      {"{a:False}", "a", Kind::Boolean, "false"},
      {"{a:NuLL}", "a", Kind::Null, "null"},
      {"{a:12D5}", "a", Kind::String, "12D5"},
      {"{a:hello world }", "a", Kind::String, "hello world"},
      {"{a:1 2}", "a", Kind::String, "1 2"},  // blanks belong to a bare word
      {"{a:caf\xC3\xA9}", "a", Kind::String, "caf\xC3\xA9"},
      {"{a:+7}", "a", Kind::Number, "7"},
      {"{a:.5}", "a", Kind::Number, ".5"},
      {"{a:-1.25E-3}", "a", Kind::Number, "-1.25E-3"},
      {"{a:017}", "a", Kind::Number, "15"},
      {"{a:-010}", "a", Kind::Number, "-8"},
      {"{a:0x1F}", "a", Kind::Number, "31"},
      {"{a:0X1e5}", "a", Kind::Number, "485"},
      {"{a:0}", "a", Kind::Number, "0"},
      {"{a:09}", "a", Kind::String, "09"},  // not octal, not decimal: a word
      {"{a:0xZZ}", "a", Kind::String, "0xZZ"},
      {"{a:1.2.3}", "a", Kind::String, "1.2.3"},
      {"{a:-}", "a", Kind::String, "-"},
      {"{a:it's}", "a", Kind::String, "it's"},
      {"{A:1}", "a", Kind::Number, "1"},
      {"{\"\":5}", "", Kind::Number, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::Value v;
    ASSERT_NO_THROW(v = json::parse(c.text));
    const json::Value* m = v.find(c.member);
    // Stops before the null dereference below, and ends the whole test, so later cases do not run.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->text, c.value);
  }
}

TEST(LenientJson, ArraysSlotsOrderAndRepeatedNames) {
  // Empty slots and the trailing separator add no element, not even a null, so the five slots here
  // leave three values.
  auto a = json::parse("[1,,2;3,]");
  ASSERT_EQ(a.kind, Kind::Array);
  ASSERT_EQ(a.elements.size(), 3u);
  EXPECT_EQ(a.elements[2].text, "3");
  EXPECT_TRUE(json::parse("[]").elements.empty());
  EXPECT_TRUE(json::parse("[,]").elements.empty());
  EXPECT_TRUE(json::parse("{}").members.empty());

  // Names differing only in case are neither merged nor overwritten: all three members stay in
  // source order with their own spelling.
  auto o = json::parse("{z:1, a:2, Z:3}");
  ASSERT_EQ(o.members.size(), 3u);
  EXPECT_EQ(o.members[0].name, "z");
  EXPECT_EQ(o.members[1].name, "a");
  EXPECT_EQ(o.members[2].name, "Z");
  EXPECT_EQ(o.find("Z")->text, "1");  // the first of a repeated name
  EXPECT_TRUE(o.members[0].value.bare);
}

TEST(LenientJson, FailureMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions count from 1 and point at the offending character, or at the last one when the text
  // runs out; empty text gives 0. The excerpt starts at that position and holds at most ten
  // characters, as the xyzxyz case shows. A raw line break inside quotes ends the string as
  // unterminated.
  const Case cases[] = {
      {"{\"a\" 1}", "Expected a \":\" after a key at character 6 of {\"a\" 1} next to : 1}"},
      {"{\"a\":1 \"b\":2}", "Expected a \",\" or \"}\" at character 8 of {\"a\":1 \"b\":2} next to : \"b\":2}"},
      {"{\"a\":1,", "A TJSONObject must end with \"}\" at character 7 of {\"a\":1, next to : ,"},
      {"{\"a\":1", "Expected a \",\" or \"}\" at character 6 of {\"a\":1 next to : 1"},

      {"[1 \"x\"]", "Expected a \",\" or \"]\" at character 4 of [1 \"x\"] next to : \"x\"]"},
      {"[1", "Expected a \",\" or \"]\" at character 2 of [1 next to : 1"},
      {"{\"a\":\"abc", "Unterminated string at character 9 of {\"a\":\"abc next to : c"},
      {"{\"a\":\"ab\ncd\"}", "Unterminated string at character 9 of {\"a\":\"ab\ncd\"} next to : \ncd\"}"},
      {"{\"a\":}", "Missing value. at character 6 of {\"a\":} next to : }"},
      {"", "Missing value. at character 0 of  next to : "},
      {"{\"a\":1 /* x", "Unclosed comment. at character 11 of {\"a\":1 /* x next to : x"},
      {"{\"key\":\"0123456789abcdef\" x", "Expected a \",\" or \"}\" at character 27 of {\"key\":\"0123456789abcdef\" x next to : x"},
      {"{\"a\":[1,2,3,4,5,6,7,8,9,10 }", "Expected a \",\" or \"]\" at character 28 of {\"a\":[1,2,3,4,5,6,7,8,9,10 } next to : }"},
      {"{\"a\":'1' xyzxyzxyzxyzxyz}", "Expected a \",\" or \"}\" at character 10 of {\"a\":'1' xyzxyzxyzxyzxyz} next to : xyzxyzxyzx"},
      // positions count characters, not bytes
      {"{\"\xC3\xA9\" 1}", "Expected a \":\" after a key at character 6 of {\"\xC3\xA9\" 1} next to : 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.text), c.message) << c.text;
}

TEST(LenientJson, DeepNestingFailsCleanly) {
  // Exactly kMaxDepth levels must still parse, which pins the limit as inclusive.
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_NO_THROW(json::parse(ok));
  // Excess depth has to surface as a ParseError, since a stack overflow would kill the test
  // process rather than fail one check.
  std::string deep(100000, '[');
  EXPECT_THROW(json::parse(deep), json::ParseError);
  std::string objects;
  // Each repeat opens an object as the value of the previous one's member, so the depth grows
  // through objects instead of arrays.
  for (int i = 0; i < 100000; ++i) objects += "{a:";
  EXPECT_THROW(json::parse(objects), json::ParseError);
}
