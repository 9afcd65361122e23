#include <gtest/gtest.h>

#include <limits>

#include "base/json_writer.h"

namespace duna {
namespace {

// Every character below U+0020, quotes, backslash, U+2028/U+2029 and a closing script tag.
std::string hostileText() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  s += "\"\\/ </script><!-- & \xE2\x80\xA8 \xE2\x80\xA9 P\xC3\xA3o";
  return s;
}

TEST(JsonWriter, EveryControlCharacterEscapedAndReadBackByAStrictParser) {
  const std::string hostile = hostileText();
  const boost::json::object o{{"produto", hostile}, {"quantidade", 1.5}, {"inteiro", 2.0}, {"n", -3}, {"vazio", nullptr}};
  for (const std::string& text : {jsonText(o), jsonScriptText(o)}) {
    for (unsigned char c : text) EXPECT_GE(c, 0x20u) << text;
    boost::json::error_code ec;
    const boost::json::value back = boost::json::parse(text, ec);  // strict: no comments, no trailing commas
    ASSERT_FALSE(ec) << ec.message() << ": " << text;
    EXPECT_EQ(back.at("produto").as_string(), hostile);
    EXPECT_EQ(back.at("quantidade").as_double(), 1.5);
    EXPECT_TRUE(back.at("vazio").is_null());
  }
  // Numbers as a person reads them, without the locale; members in their order.
  EXPECT_NE(jsonText(o).find(",\"quantidade\":1.5,\"inteiro\":2,\"n\":-3,\"vazio\":null}"), std::string::npos)
      << jsonText(o);
  EXPECT_EQ(jsonText(boost::json::value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriter, ScriptTextHoldsNothingThatEndsAScriptOrALine) {
  const std::string text = jsonScriptText(boost::json::string(hostileText()));
  for (const char* bad : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in " << text;
  EXPECT_NE(text.find("\\u003c/script\\u003e"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u2028 \\u2029 P\xC3\xA3o"), std::string::npos) << text;
}

}  // namespace
}  // namespace duna
