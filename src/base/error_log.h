#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace duna {

// The daily error log: one file a day, "yyyy-MM-dd.log", in a folder. Each entry is
// four lines (38 equals signs, "dd/mm/yy hh:nn:ss", the message, 38 equals signs),
// every line ending in CR LF, appended at the end of the file in the encoding that
// the file's start shows (its byte-order mark; none: ANSI, which is UTF-8 here).
// What the file already holds is not read nor rewritten, so an entry costs the same
// however large the day's file has grown. A message longer than kMaxLoggedMessage is
// cut (cutLogMessage). Entries are serialised by one process-wide lock.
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

// Bytes of a message that an entry keeps; the rest is replaced by a note of its size.
inline constexpr size_t kMaxLoggedMessage = 64 * 1024;
// The message as an entry holds it: whole when short enough, else its first
// kMaxLoggedMessage bytes (whole UTF-8 characters) and a line saying how many
// bytes were left out.
std::string cutLogMessage(std::string_view message);

// What a client is told when an entry cannot be written; the file's path and the
// system's reason go to stderr only.
inline constexpr const char* kLogUnwritable = "Unable to write the error log";

// The log beside the executable: <executable folder>/SRVERRO.
const ErrorLog& defaultErrorLog();

// Appends one entry to the log beside the executable. On failure it writes the reason
// and the message to stderr and throws std::runtime_error(kLogUnwritable).
void GravarLog(std::string_view message);

// A text from outside (the database, a client) as one line: its control characters
// written as escapes (\r, \n, \t, \xNN), so that it can neither break a log entry's
// or a report's lines nor forge a line of its own.
std::string escapeControls(std::string_view text);

// A message as an entry writes it: line breaks as CR LF, control characters other than
// line breaks and tabs escaped, and a line of the message that would read as an
// entry's frame (equals signs only) marked with a leading backslash, so that no text in
// a message makes the file show an entry that was not written.
std::string entryMessage(std::string_view message);

// The heading that every caller's message starts with: Falha "<operation>" CR LF.
std::string falha(std::string_view operation, std::string_view message);
// A note that is no failure: Aviso "<operation>" CR LF, then the message.
std::string aviso(std::string_view operation, std::string_view message);

}  // namespace duna
