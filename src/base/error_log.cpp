/*
 * Appends framed entries to a log file named after the local day, and prepares message text so
 * that it cannot imitate a frame. GravarLog is the usual way in: it writes through the default
 * log, and ErrorLog::write cuts the message, escapes it, converts it to the file's encoding and
 * appends it. File errors travel up as exceptions that name the path; GravarLog sends those to
 * stderr and throws a fixed text instead.
 */
#include "base/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "base/app_paths.h"
#include "base/metrics.h"
#include "base/text_codec.h"

namespace duna {
namespace {

// Shared by every ErrorLog object, because two of them may name the same folder.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string format(const std::tm& tm, const char* pattern) {
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// The error number is a parameter so that callers capture errno before building the message can
// change it.
[[noreturn]] void fail(const char* what, const std::filesystem::path& p, int err) {
  throw std::runtime_error(std::string(what) + " \"" + p.string() + "\". " + std::strerror(err));
}

const std::string kSeparator(38, '=');

}  // namespace

std::filesystem::path ErrorLog::fileFor(std::chrono::system_clock::time_point now) const {
  return folder_ / (format(localTime(now), "%Y-%m-%d") + ".log");
}

void ErrorLog::write(std::string_view message) const { write(message, std::chrono::system_clock::now()); }

void ErrorLog::write(std::string_view message, std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(logMutex());
  std::error_code folderError;
  std::filesystem::create_directories(folder_, folderError);  // a failure shows in the open below

  const auto path = fileFor(now);
  // Read access is needed to look at the file's first and last bytes; O_APPEND puts each write at
  // the current end.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    // The folder could not be made: its reason ("Permission denied"), not the file's
    // ("No such file or directory").
    if (err == ENOENT && folderError) fail("Cannot create folder", folder_, folderError.value());
    fail("Cannot create file", path, err);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail("Cannot open file", path, errno);
  const off_t size = info.st_size;

  // The encoding from the file's start; the entry goes on a line of its own.
  char head[3] = {};
  // Three bytes are enough for the longest mark looked for, that of UTF-8; an empty file gives an
  // empty head.
  const ssize_t headSize = ::pread(fd, head, size < 3 ? size : 3, 0);
  if (headSize < 0) fail("Cannot open file", path, errno);
  const TextEncoding encoding = decodeText(std::string_view(head, static_cast<size_t>(headSize))).encoding;
  const std::string mark = encodeText({}, encoding);
  const bool wide = encoding == TextEncoding::Utf16LE || encoding == TextEncoding::Utf16BE;
  std::string entry;
  const off_t unit = wide ? 2 : 1;
  // False for a file that is empty or holds only its mark, where the entry needs no line break
  // before it.
  if (size - static_cast<off_t>(mark.size()) >= unit) {
    char last[2] = {};
    if (::pread(fd, last, static_cast<size_t>(unit), size - unit) != unit) fail("Cannot open file", path, errno);
    // In UTF-16 both bytes count: 0A 00 in little-endian order is a line feed, but 0A 01 is
    // another character and becomes '\0' here, so it gets a full break. A file ending in a lone CR
    // gets just the LF that completes the pair.
    const char c = !wide ? last[0] : encoding == TextEncoding::Utf16LE ? (last[1] ? '\0' : last[0]) : (last[0] ? '\0' : last[1]);
    if (c == '\r') entry += "\n";
    else if (c != '\n') entry += "\r\n";
  }
  entry += kSeparator + "\r\n";
  entry += format(localTime(now), "%d/%m/%y %H:%M:%S") + "\r\n";
  // Cut first, escaped second: the limit applies to the message as received, and the entry can be
  // longer than it once escapes are added.
  entry += entryMessage(cutLogMessage(message)) + "\r\n";
  entry += kSeparator + "\r\n";
  // A new file is ANSI, without a mark; a file that has one already holds it.
  std::string bytes = encodeText(entry, encoding);
  // encodeText puts the mark in front of what it encodes; in the middle of the file it would be a
  // stray character.
  bytes.erase(0, mark.size());

  // One append; a write cut short is undone so no half entry stays behind.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before ftruncate can overwrite errno. A write that takes no bytes sets no errno, so
      // it is reported as a full disk.
      const int err = n < 0 ? errno : ENOSPC;
      if (::ftruncate(fd, size) != 0) {
        // The entry stays cut; the failure below is still the one to report.
      }
      fail("Cannot write file", path, err);
    }
    done += static_cast<size_t>(n);
  }
}

namespace {

// Bytes from 0x80 up are not controls here, so UTF-8 sequences pass through whole.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void appendEscape(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

// Blanks around the signs are ignored and one sign is enough, so " == " counts as a frame while an
// empty line does not.
bool readsAsFrame(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const size_t last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1).find_first_not_of('=') == std::string_view::npos;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isControl(c))
      appendEscape(out, c);
    else
      out += ch;
  }
  return out;
}

std::string entryMessage(std::string_view message) {
  std::string kept;
  kept.reserve(message.size());
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (isControl(c) && c != '\r' && c != '\n' && c != '\t')
      appendEscape(kept, c);
    else
      kept += ch;
  }
  // Escaping came first and left CR and LF alone, so the loop below can split on CR LF only.
  const std::string text = normalizeLineBreaks(kept);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t start = 0;;) {
    const size_t end = text.find("\r\n", start);
    const std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (readsAsFrame(line)) out += '\\';
    out += line;
    // The last line has no break after it; a message ending in CR LF leaves an empty last line and
    // keeps that break.
    if (end == std::string::npos) break;
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

std::string cutLogMessage(std::string_view message) {
  if (message.size() <= kMaxLoggedMessage) return std::string(message);
  size_t keep = kMaxLoggedMessage;
  // Whole UTF-8 characters only.
  while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  return std::string(message.substr(0, keep)) + "\r\n[... " + std::to_string(message.size() - keep) +
         " more bytes of this message left out]";
}

const ErrorLog& defaultErrorLog() {
  // Built on the first call and shared from then on, so the executable's folder is looked up once.
  static const ErrorLog log(executableDir() / "SRVERRO");
  return log;
}

void GravarLog(std::string_view message) {
  try {
    defaultErrorLog().write(message);
    // Reached only once the entry is in the file.
    reportFailureLine(message);
  } catch (const std::exception& e) {
    // The client gets no path of this machine; the operator's journal gets the whole story.
    std::fprintf(stderr, "SrvDunaPedido: %s: %s\n%s\n", kLogUnwritable, e.what(), cutLogMessage(message).c_str());
    throw std::runtime_error(kLogUnwritable);
  }
}

std::string falha(std::string_view operation, std::string_view message) {
  return "Falha \"" + std::string(operation) + "\"\r\n" + std::string(message);
}

std::string aviso(std::string_view operation, std::string_view message) {
  return "Aviso \"" + std::string(operation) + "\"\r\n" + std::string(message);
}

}  // namespace duna
