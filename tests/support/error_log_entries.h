#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace duna::test {

// The message of every entry of the error logs in a SRVERRO folder (the lines between
// the date line and the closing frame).
inline std::vector<std::string> errorLogEntries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  const std::string frame = std::string(38, '=') + "\r\n";
  for (const auto& f : std::filesystem::directory_iterator(folder)) {
    const std::string text = readAll(f.path());
    size_t p = 0;
    while ((p = text.find(frame, p)) != std::string::npos) {
      const size_t date = p + frame.size();
      const size_t msg = text.find("\r\n", date) + 2;
      const size_t end = text.find("\r\n" + frame, msg);
      if (end == std::string::npos) break;
      out.push_back(text.substr(msg, end - msg));
      p = end + 2 + frame.size();
    }
  }
  return out;
}

}  // namespace duna::test
