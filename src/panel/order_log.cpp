/*
 * Reads this server's daily log files and picks out the entries about order batches: orders
 * recognised as sent again and batches that failed. Each day's file is cut into CR LF lines, the
 * lines into entries between two frame lines, and each message is told apart by its heading. Every
 * match is counted, while the lists keep the last `keep` in reading order, oldest day first, and
 * are reversed at the end.
 */
#include "panel/order_log.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/error_log.h"
#include "orders/post_pedido.h"

namespace duna::panel {

namespace {

const std::string kFrame(38, '=');
// What postpedido writes for an order it already had.
constexpr std::string_view kResentMark = "recebido de novo";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The day after "yyyy-MM-dd" (the proleptic Gregorian calendar).
std::string nextDay(const std::string& day) {
  // Fields are cut by position and std::stoi throws on text without digits, so the caller must
  // pass a well-formed day. "2027-12-31" gives d 32, then month 13, and so "2028-01-01".
  int y = std::stoi(day.substr(0, 4)), m = std::stoi(day.substr(5, 2)), d = std::stoi(day.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int inMonth = m == 2 && leap ? 29 : kDays[m - 1];
  if (++d > inMonth) {
    d = 1;
    if (++m > 12) {
      m = 1;
      ++y;
    }
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

void keepLatest(std::vector<LogEntry>& v, LogEntry e, size_t keep) {
  v.push_back(std::move(e));
  if (v.size() > keep) v.erase(v.begin());
}

}  // namespace

OrderLog readOrderLog(const std::filesystem::path& folder, const std::string& first, int days, size_t keep) {
  OrderLog out;
  // Headings built with an empty text serve both to recognise a message and, by their length, to
  // cut the heading off.
  const std::string resentHead = aviso(orders::kOperation, "");
  const std::string failedHead = falha(orders::kOperation, "");
  std::string day = first;
  for (int i = 0; i < days; ++i, day = nextDay(day)) {
    std::error_code ec;
    const auto file = folder / (day + ".log");
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    std::string text = readFile(file);
    // With the byte order mark left in, the first line would not equal the frame and the first
    // entry would be missed.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    // Entries: frame, "dd/mm/yy hh:nn:ss", the message's lines, frame; lines end in CR LF.
    std::vector<std::string> lines;
    for (size_t p = 0; p < text.size();) {
      size_t e = text.find("\r\n", p);
      if (e == std::string::npos) e = text.size();
      lines.push_back(text.substr(p, e - p));
      p = e + 2;
    }
    for (size_t l = 0; l + 2 < lines.size(); ++l) {
      if (lines[l] != kFrame) continue;
      size_t end = l + 2;
      while (end < lines.size() && lines[end] != kFrame) ++end;
      // An entry without its closing frame is left out.
      if (end >= lines.size()) break;
      std::string message;
      for (size_t k = l + 2; k < end; ++k) message += (k > l + 2 ? "\r\n" : "") + lines[k];
      const std::string& stamp = lines[l + 1];
      // The date comes from the file's name and the time from the stamp: "04/01/27 12:30:05" has
      // 17 characters and gives "12:30:05".
      LogEntry entry{day + "T" + (stamp.size() >= 17 ? stamp.substr(9, 8) : std::string("00:00:00")), {}};
      if (message.rfind(resentHead, 0) == 0 && message.find(kResentMark) != std::string::npos) {
        entry.text = message.substr(resentHead.size());
        ++out.resent;
        keepLatest(out.lastResent, std::move(entry), keep);
      } else if (message.rfind(failedHead, 0) == 0) {
        entry.text = message.substr(failedHead.size());
        ++out.failed;
        keepLatest(out.lastFailed, std::move(entry), keep);
      }
      // Goes on after the closing frame, which would otherwise be taken for the start of another
      // entry.
      l = end;
    }
  }
  std::reverse(out.lastResent.begin(), out.lastResent.end());
  std::reverse(out.lastFailed.begin(), out.lastFailed.end());
  return out;
}

}  // namespace duna::panel
