#include "base/error_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/app_paths.h"
#include "base/text_codec.h"

namespace duna {
namespace {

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
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);  // a failure shows in the write below

  const auto path = fileFor(now);
  DecodedText existing;
  if (std::filesystem::exists(path)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot open file", path, errno);
    std::ostringstream ss;
    ss << in.rdbuf();
    existing = decodeText(ss.str());
  }

  std::string text = normalizeLineBreaks(existing.text);
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  text += kSeparator + "\r\n";
  text += format(localTime(now), "%d/%m/%y %H:%M:%S") + "\r\n";
  text += normalizeLineBreaks(message) + "\r\n";
  text += kSeparator + "\r\n";

  // The whole file is rewritten through a file beside it and a rename, so an
  // interrupted write never loses the entries already there.
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("Cannot create file", path, errno);
    auto bytes = encodeText(text, existing.encoding);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      int err = errno;
      std::filesystem::remove(tmp, ec);
      fail("Cannot write file", path, err);
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    fail("Cannot create file", path, EACCES);
  }
}

const ErrorLog& defaultErrorLog() {
  static const ErrorLog log(executableDir() / "SRVERRO");
  return log;
}

void GravarLog(std::string_view message) { defaultErrorLog().write(message); }

std::string falha(std::string_view operation, std::string_view message) {
  return "Falha \"" + std::string(operation) + "\"\r\n" + std::string(message);
}

}  // namespace duna
