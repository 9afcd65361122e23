#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "base/web_files.h"

namespace duna::test {
std::span<const WebFile> embeddedTestFiles();
}

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each built-in file holds its file's bytes exactly (every byte value, quotes and
// backslashes, UTF-8), under its path below the folder, with the type of its ending.
TEST(WebFiles, EveryFileIsBuiltInByteForByte) {
  const auto files = duna::test::embeddedTestFiles();
  struct Case { const char* path; const char* type; } cases[] = {
      {"page.html", "text/html; charset=UTF-8"},
      {"sub/every_byte.bin", "application/octet-stream"},
  };
  ASSERT_EQ(files.size(), std::size(cases));
  for (const Case& c : cases) {
    const duna::WebFile* f = duna::findWebFile(files, c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->contentType, c.type);
    const std::string expected = readFile(std::string(DUNA_WEB_TEST_DIR) + "/" + c.path);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(std::string(f->data), expected) << c.path;
  }
  EXPECT_EQ(duna::findWebFile(files, "missing.js"), nullptr);
  EXPECT_EQ(duna::findWebFile(files, "every_byte.bin"), nullptr);
}

// A page's values go into its data block; nothing in them can end the block or open
// a comment, and a page without the mark is left as it is.
TEST(WebFiles, PageDataCannotEndItsBlock) {
  const std::string page = "<head><!--dados--></head>";
  EXPECT_EQ(duna::withPageData(page, boost::json::object{{"tela", "</script><!--x"}}),
            R"(<head><script id="dados" type="application/json">{"tela":"\u003c/script\u003e\u003c!--x"}</script></head>)");
  EXPECT_EQ(duna::withPageData("<head></head>", boost::json::object{}), "<head></head>");
}

}  // namespace
