#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace duna {

// The daily error log: one file a day, "yyyy-MM-dd.log", in a folder. Each entry is
// four lines (38 equals signs, "dd/mm/yy hh:nn:ss", the message, 38 equals signs),
// every line ending in CR LF. A day's file keeps the encoding in which it was found.
// Entries are serialised by one process-wide lock, held from the read of the file
// to its rewrite, so simultaneous entries neither overwrite nor refuse each other.
class ErrorLog {
 public:
  explicit ErrorLog(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }

  // Throws std::runtime_error with the file operation's message on failure.
  void write(std::string_view message) const;
  void write(std::string_view message, std::chrono::system_clock::time_point now) const;

  std::filesystem::path fileFor(std::chrono::system_clock::time_point now) const;

 private:
  std::filesystem::path folder_;
};

// The log beside the executable: <executable folder>/SRVERRO.
const ErrorLog& defaultErrorLog();

// Appends one entry to the log beside the executable.
void GravarLog(std::string_view message);

// The heading that every caller's message starts with: Falha "<operation>" CR LF.
std::string falha(std::string_view operation, std::string_view message);

}  // namespace duna
