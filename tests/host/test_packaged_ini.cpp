// The configuration file the Debian package installs (packaging/srvdunapedido.ini)
// against the settings --check knows (which tests/scripts/known_settings.sh keeps in
// step with what the sources read): every setting stands there once, in its section,
// commented out with its default and a comment line on what it does; nothing else is
// set; and with every setting uncommented the file reads as written.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "host/self_check.h"
#include "support/temp_dir.h"

using namespace duna;
using namespace duna::test;

namespace {

struct Listed {
  std::string value;
  int line;
  int count = 0;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(PackagedIni, ListsEverySettingCommentedOutWithItsDefault) {
  const std::string file = DUNA_SOURCE_DIR "/packaging/srvdunapedido.ini";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }

  // "[SECTION]", ";Key=default" (a setting, commented out), "; text" (a comment).
  const std::regex section(R"(^\[([A-Za-z0-9_]+)\]$)");
  const std::regex setting(R"(^;([A-Za-z][A-Za-z0-9_.]*)=(.*)$)");
  std::map<std::string, Listed> listed;  // "SECTION/Key"
  std::string current;
  std::string uncommented;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::smatch m;
    if (std::regex_match(l, m, section)) {
      current = m[1];
    } else if (std::regex_match(l, m, setting)) {
      const std::string where = "line " + std::to_string(i + 1) + " (" + l + ")";
      EXPECT_FALSE(current.empty()) << where << " stands before any section";
      EXPECT_TRUE(i > 0 && lines[i - 1].rfind("; ", 0) == 0 && lines[i - 1].size() > 2)
          << where << " has no comment line on what it does above it";
      auto& entry = listed[upper(current) + "/" + upper(m[1])];
      entry.value = m[2];
      entry.line = static_cast<int>(i + 1);
      ++entry.count;
      uncommented += l.substr(1) + "\r\n";
      continue;
    } else {
      EXPECT_TRUE(l.empty() || l.front() == ';') << "line " << i + 1 << " sets a value: " << l;
    }
    uncommented += l + "\r\n";
  }

  const auto known = knownSettings();
  ASSERT_GE(known.size(), 20u);
  for (const auto& k : known) {
    const auto it = listed.find(upper(k.section) + "/" + upper(k.key));
    if (it == listed.end()) {
      ADD_FAILURE() << "[" << k.section << "] " << k.key << " is not in " << file << " (add \";" << k.key << "="
                    << k.def << "\" to its section, with a comment line on what it does)";
      continue;
    }
    EXPECT_EQ(it->second.count, 1) << "[" << k.section << "] " << k.key << " stands more than once";
    EXPECT_EQ(it->second.value, k.def) << "[" << k.section << "] " << k.key << " (line " << it->second.line
                                       << ") is not its default";
    listed.erase(it);
  }
  for (const auto& [name, entry] : listed)
    ADD_FAILURE() << name << " (line " << entry.line << ") is not a setting --check knows";

  // Uncommented, each default reads as written and each name is one the server reads.
  TempDir dir;
  writeAll(dir / "srvdunapedido.ini", uncommented);
  for (const auto& f : checkConfiguration(dir / "srvdunapedido.ini"))
    EXPECT_TRUE(f.ok && !f.warning) << findingLine(f);
}
