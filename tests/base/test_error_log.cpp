#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "base/error_log.h"
#include "base/text_codec.h"
#include "support/temp_dir.h"

using duna::ErrorLog;
using duna::test::readAll;
using duna::test::TempDir;
using duna::test::writeAll;

namespace {
// The line of 38 equals signs that opens and closes an entry.
const std::string kSep(38, '=');

std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 2024-03-05 goes in as 124, 2 and 5.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime find out whether daylight saving applies; a fixed 0 could shift the hour by
  // one.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
}  // namespace

TEST(ErrorLog, EntriesHaveTheExactFormat) {
  TempDir dir;
  ErrorLog log(dir / "SRVERRO");
  log.write("Falha \"GetProximoCodigo\"\r\nboom", at(2024, 3, 5, 7, 8, 9));
  auto file = dir / "SRVERRO" / "2024-03-05.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::string first = kSep + "\r\n05/03/24 07:08:09\r\nFalha \"GetProximoCodigo\"\r\nboom\r\n" + kSep + "\r\n";
  EXPECT_EQ(readAll(file), first);

  // The same day appends to the file; two seconds later, past midnight, the date and so the file
  // change.
  log.write("second", at(2024, 3, 5, 23, 59, 59));
  EXPECT_EQ(readAll(file), first + kSep + "\r\n05/03/24 23:59:59\r\nsecond\r\n" + kSep + "\r\n");

  log.write("next day", at(2024, 3, 6, 0, 0, 1));
  EXPECT_TRUE(std::filesystem::exists(dir / "SRVERRO" / "2024-03-06.log"));
}

// An entry goes at the end of the file in the encoding its start shows; what the file
// holds stays byte for byte, and an entry always begins on a line of its own.
TEST(ErrorLog, AppendsInTheFilesEncoding) {
  TempDir dir;
  ErrorLog log(dir.path());
  auto when = at(2024, 1, 2, 3, 4, 5);
  const std::string entry = kSep + "\r\n02/01/24 03:04:05\r\nç\r\n" + kSep + "\r\n";
  struct Case {
    std::string name, before, after;
  };
  // A final LF counts as a line break and gets nothing added, while a final CR alone still gets CR
  // LF. A file holding only its mark counts as empty, so the entry follows the mark directly.
  const Case cases[] = {
      {"UTF-8 mark, no final break", "\xEF\xBB\xBFold\nlines\rhere", "\xEF\xBB\xBFold\nlines\rhere\r\n" + entry},
      {"ANSI, final LF", "old\n", "old\n" + entry},
      {"ANSI, final CR", "old\r", "old\r\n" + entry},
      {"empty file", "", entry},
      {"UTF-16LE", duna::encodeText("x", duna::TextEncoding::Utf16LE),
       duna::encodeText("x\r\n" + entry, duna::TextEncoding::Utf16LE)},
      {"UTF-16BE, final break", duna::encodeText("x\r\n", duna::TextEncoding::Utf16BE),
       duna::encodeText("x\r\n" + entry, duna::TextEncoding::Utf16BE)},
      {"UTF-16LE mark only", "\xFF\xFE", duna::encodeText(entry, duna::TextEncoding::Utf16LE)},
  };
  for (const auto& c : cases) {
    writeAll(log.fileFor(when), c.before);
    log.write("ç", when);
    EXPECT_EQ(readAll(log.fileFor(when)), c.after) << c.name;
  }
  // A bare LF inside the message is written as CR LF.
  writeAll(log.fileFor(when), "");
  log.write("a\nb", when);
  EXPECT_EQ(readAll(log.fileFor(when)), kSep + "\r\n02/01/24 03:04:05\r\na\r\nb\r\n" + kSep + "\r\n");
}

// A long message keeps its first 64 KiB (whole characters) and a note of the rest.
TEST(ErrorLog, LongMessagesAreCut) {
  TempDir dir;
  ErrorLog log(dir.path());
  auto when = at(2024, 1, 2, 3, 4, 5);
  // "é" is two bytes and straddles the limit: it goes whole.
  const std::string message = std::string(duna::kMaxLoggedMessage - 1, 'a') + "é" + std::string(1000, 'b');
  log.write(message, when);
  // The 1002 bytes left out are the two of "é" and the 1000 of "b".
  const std::string kept = std::string(duna::kMaxLoggedMessage - 1, 'a') + "\r\n[... 1002 more bytes of this message left out]";
  EXPECT_EQ(readAll(log.fileFor(when)), kSep + "\r\n02/01/24 03:04:05\r\n" + kept + "\r\n" + kSep + "\r\n");

  // A message of exactly the limit is not cut and gets no note.
  const std::string exact(duna::kMaxLoggedMessage, 'c');
  EXPECT_EQ(duna::cutLogMessage(exact), exact);
}

TEST(ErrorLog, SimultaneousEntriesAreAllKeptIntact) {
  TempDir dir;
  ErrorLog log(dir.path());
  constexpr int kThreads = 8, kEach = 25;
  // One time for every thread keeps the entries in one file even if midnight passes meanwhile.
  auto when = std::chrono::system_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) log.write("Falha \"T\"\r\nthread " + std::to_string(t) + " entry " + std::to_string(i), when);
    });
  for (auto& th : threads) th.join();
  auto text = readAll(log.fileFor(when));
  std::regex entry(kSep + "\r\n\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\r\nFalha \"T\"\r\nthread (\\d) entry (\\d+)\r\n" + kSep + "\r\n");
  std::set<std::string> seen;
  size_t consumed = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
    // Each match must start where the last one ended, so torn or mixed entries show up as a gap.
    EXPECT_EQ(static_cast<size_t>(it->position()), consumed);
    consumed += it->length();
    seen.insert((*it)[1].str() + "/" + (*it)[2].str());
  }
  EXPECT_EQ(consumed, text.size());
  // 8 threads with 25 entries make 200 distinct pairs; a lost entry would leave fewer.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ErrorLog, WriteFailureRaises) {
  TempDir dir;
  writeAll(dir / "file", "x");
  ErrorLog log(dir / "file" / "SRVERRO");  // a folder below a regular file cannot exist
  EXPECT_THROW(log.write("m"), std::runtime_error);
}

TEST(ErrorLog, FalhaHeading) {
  EXPECT_EQ(duna::falha("PostPedido", "x"), "Falha \"PostPedido\"\r\nx");
}

// No text in a message makes the file show an entry that was not written: a line of
// equals signs is marked, control characters other than line breaks and tabs are
// escaped; escapeControls puts a whole text on one line.
TEST(ErrorLog, MessagesCannotForgeEntries) {
  TempDir dir;
  ErrorLog log(dir / "SRVERRO");
  const std::string forged = "Falha \"Imprimir Itens\"\r\nA impressora:\"X\r\n" + kSep + "\r\n01/01/27 10:00:00\r\n" +
                             "Falha \"PostPedido\"\r\nforjada\r\n  " + kSep + " \nfim\x1b[2J\x7f\ttab";
  log.write(forged, at(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(readAll(dir / "SRVERRO" / "2024-03-05.log"),
            kSep + "\r\n05/03/24 07:08:09\r\nFalha \"Imprimir Itens\"\r\nA impressora:\"X\r\n\\" + kSep +
                "\r\n01/01/27 10:00:00\r\nFalha \"PostPedido\"\r\nforjada\r\n\\  " + kSep +
                " \r\nfim\\x1B[2J\\x7F\ttab\r\n" + kSep + "\r\n");
  EXPECT_EQ(duna::escapeControls("Cozinha\r\n" + kSep + "\t\x01é"), "Cozinha\\r\\n" + kSep + "\\t\\x01é");
}
