/*
 * Checks IniFile against real files in a temporary folder: parsing, listing, writing, failures and
 * the reuse of text already read. Tests mostly write exact bytes with writeAll, then compare the
 * values IniFile returns or the bytes readAll finds afterwards. For the reuse test, OpenCounter
 * has the kernel report file opens, which tells a kept text from a fresh read, and setModified
 * puts modification times back so that they cannot give an edit away.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ini_file.h"
#include "base/text_codec.h"
#include "support/temp_dir.h"

using duna::IniFile;
using duna::test::readAll;
using duna::test::TempDir;
using duna::test::writeAll;

TEST(IniFile, MissingFileGivesDefaultsAndIsNotCreated) {
  TempDir dir;
  IniFile ini(dir / "srv.ini");
  EXPECT_EQ(ini.readInteger("SERVER", "Porta", 8080), 8080);
  EXPECT_EQ(ini.readString("DUNA1", "Database", ""), "");
  EXPECT_EQ(ini.readInteger("DUNA1", "Porta", 3050), 3050);
  EXPECT_EQ(ini.readString("DUNA1", "Usuario", "SYSDBA"), "SYSDBA");
  EXPECT_FALSE(std::filesystem::exists(dir / "srv.ini"));
}

// The default is 1, so an expected 1 means the text was refused: trailing letters, no digits, or a
// value outside 32 bits. Hex may start with 0x, x or $, after any sign: $1F90 is 4096 + 3840 + 144
// = 8080, and -$10 is -16.
TEST(IniFile, IntegerForms) {
  const std::pair<std::string, int32_t> cases[] = {
      {"9090", 9090},        {"0x1F90", 8080},      {"0X1f90", 8080},   {"$1F90", 8080},
      {"x1F90", 8080},       {"X1F90", 8080},       {"-12", -12},       {"+12", 12},
      {"-$10", -16},         {"80a", 1},            {"", 1},            {"abc", 1},
      {"2147483647", 2147483647}, {"2147483648", 1}, {"-2147483648", INT32_MIN},
      {"-2147483649", 1},    {"0x", 1},             {"  77  ", 77},     {"99999999999999999999", 1},
  };
  TempDir dir;
  for (const auto& [text, expected] : cases) {
    // Section and key are in lower case here but asked for as SERVER and Porta, so each row also
    // checks that case is ignored.
    writeAll(dir / "a.ini", "[server]\r\nporta=" + text + "\r\n");
    EXPECT_EQ(IniFile(dir / "a.ini").readInteger("SERVER", "Porta", 1), expected) << "value: " << text;
  }
}

TEST(IniFile, TextValuesSectionsAndCase) {
  TempDir dir;
  // Covers spaces around a value, a pair of either quote around it, and a single quote mark inside
  // it, which has to stay.
  writeAll(dir / "a.ini",
           "; comment\n[Duna1]\n  Database =  'server:/data/base.fdb'  \nUsuario=\"sysdba\"\n"
           "Senha= a\"b \nEmpty=\n[SERVER]\nDatabase=other\n");
  IniFile ini(dir / "a.ini");
  EXPECT_EQ(ini.readString("DUNA1", "DATABASE", ""), "server:/data/base.fdb");
  EXPECT_EQ(ini.readString("duna1", "usuario", ""), "sysdba");
  EXPECT_EQ(ini.readString("DUNA1", "Senha", ""), "a\"b");
  // A key with nothing after the equals sign is present, so the default is not used.
  EXPECT_EQ(ini.readString("DUNA1", "Empty", "def"), "");
  EXPECT_EQ(ini.readString("DUNA1", "Missing", "def"), "def");
  EXPECT_EQ(ini.readString("SERVER", "Database", ""), "other");
  // The keys of a section as written, once each, comments left out.
  EXPECT_EQ(ini.keys("duna1"), (std::vector<std::string>{"Database", "Usuario", "Senha", "Empty"}));
  writeAll(dir / "a.ini", "[S]\nA=1\n;B=2\na=3\n[T]\nC=4\n[s]\nD=5\n");
  // The later [s] continues [S], a=3 repeats A, and ;B is a comment, which leaves A and D.
  EXPECT_EQ(ini.keys("S"), (std::vector<std::string>{"A", "D"}));
  EXPECT_TRUE(ini.keys("U").empty());
  EXPECT_TRUE(IniFile(dir / "none.ini").keys("S").empty());
  // The sections, once each, in the order of the file.
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"S", "T"}));
  EXPECT_TRUE(IniFile(dir / "none.ini").sections().empty());
}

TEST(IniFile, LongValueIsCutAt2047) {
  TempDir dir;
  writeAll(dir / "a.ini", "[S]\nK=" + std::string(3000, 'z') + "\n");
  // The default has size 0, so this also shows that a long value is shortened, not refused.
  EXPECT_EQ(IniFile(dir / "a.ini").readString("S", "K", "").size(), 2047u);
}

TEST(IniFile, WriteCreatesFileAndSectionAndKeepsOtherKeys) {
  TempDir dir;
  IniFile ini(dir / "a.ini");
  ini.writeInteger("SERVER", "Porta", 9090);
  EXPECT_EQ(readAll(dir / "a.ini"), "[SERVER]\r\nPorta=9090\r\n");

  writeAll(dir / "b.ini", "; mine\r\n[DUNA1]\r\nDatabase=/x.fdb\r\nSenha=s\r\n\r\n[server]\r\nporta=1\r\nUsuario=u\r\n");
  IniFile b(dir / "b.ini");
  // The existing [server] and porta are matched without regard to case. Only that line changes,
  // taking the caller's spelling, while the comment, blank line and other keys stay.
  b.writeInteger("SERVER", "Porta", 9091);
  EXPECT_EQ(readAll(dir / "b.ini"),
            "; mine\r\n[DUNA1]\r\nDatabase=/x.fdb\r\nSenha=s\r\n\r\n[server]\r\nPorta=9091\r\nUsuario=u\r\n");
  EXPECT_EQ(b.readInteger("SERVER", "Porta", 0), 9091);

  // Without a break added first, the new section header would become part of the Database value.
  writeAll(dir / "c.ini", "[DUNA1]\nDatabase=/x.fdb");  // no final line break
  IniFile c(dir / "c.ini");
  c.writeInteger("SERVER", "Porta", 8081);
  EXPECT_EQ(c.readString("DUNA1", "Database", ""), "/x.fdb");
  EXPECT_EQ(c.readInteger("SERVER", "Porta", 0), 8081);
}

TEST(IniFile, Utf16FileIsReadAndWrittenInUtf16) {
  TempDir dir;
  std::string text = "[DUNA1]\r\nDatabase=/dados/Pão.fdb\r\n";
  writeAll(dir / "a.ini", duna::encodeText(text, duna::TextEncoding::Utf16LE));
  IniFile ini(dir / "a.ini");
  EXPECT_EQ(ini.readString("DUNA1", "Database", ""), "/dados/Pão.fdb");
  ini.writeInteger("SERVER", "Porta", 9090);
  auto bytes = readAll(dir / "a.ini");
  // The byte order mark must survive the write. The next check decodes the whole file, so a
  // section added in another encoding would show up as wrong text.
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(duna::decodeText(bytes).text, text + "[SERVER]\r\nPorta=9090\r\n");
}

TEST(IniFile, WriteFailureNamesTheFile) {
  if (::geteuid() == 0) {
    // root writes anywhere; a path below a regular file fails for everyone.
    TempDir dir;
    writeAll(dir / "file", "x");
    IniFile ini(dir / "file" / "a.ini");
    try {
      ini.writeInteger("SERVER", "Porta", 1);
      FAIL() << "no exception";
    } catch (const duna::IniWriteError& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write to " + (dir / "file" / "a.ini").string());
    }
    return;
  }
  // Only the folder loses its write permission; the file keeps its own. The expected error
  // therefore depends on the write needing the folder as well.
  TempDir dir;
  writeAll(dir / "a.ini", "[SERVER]\nPorta=1\n");
  ::chmod(dir.path().c_str(), 0500);
  IniFile ini(dir / "a.ini");
  EXPECT_THROW(ini.writeInteger("SERVER", "Porta", 2), duna::IniWriteError);
  ::chmod(dir.path().c_str(), 0700);
  // The failed write must leave the old value readable.
  EXPECT_EQ(ini.readInteger("SERVER", "Porta", 0), 1);
}

// The INI of an installed program is a link to /etc: a write changes the file it names
// and leaves the link in place.
TEST(IniFile, WriteThroughALinkKeepsTheLink) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "etc");
  writeAll(dir.path() / "etc" / "srv.ini", "[DUNA1]\r\nDatabase=x\r\n");
  std::filesystem::create_symlink(dir.path() / "etc" / "srv.ini", dir.path() / "srv.ini");
  IniFile ini(dir.path() / "srv.ini");
  ini.writeInteger("SERVER", "Porta", 9090);
  // A write that renamed a new file over this path would leave a regular file here and the target
  // unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "srv.ini"));
  EXPECT_EQ(readAll(dir.path() / "etc" / "srv.ini"), "[DUNA1]\r\nDatabase=x\r\n[SERVER]\r\nPorta=9090\r\n");
}

namespace {

// Opens of the files of a folder, as the kernel reports them (inotify).
class OpenCounter {
 public:
  // Non-blocking, so take() stops when no events are left instead of waiting for more. Opens made
  // before this point are not counted.
  explicit OpenCounter(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenCounter() { ::close(fd_); }
  // Opens since the last call.
  int take() {
    int n = 0;
    // Aligned because the bytes are read as inotify_event structures.
    alignas(inotify_event) char buf[4096];
    // One read can return several events of different sizes, each a header followed by len bytes
    // of name, so the step adds both. The test's own opens in the folder count too.
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++n;
    return n;
  }

 private:
  int fd_;
};

// Sets access and modification time alike. A failed ASSERT here returns from this helper only, and
// the calling test goes on.
void setModified(const std::filesystem::path& p, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

// The text last read is used while the file stays as it was; any edit is seen at the
// next read: in place with the same size and its old modification time put back, by
// a file renamed over it, or twice within one second.
TEST(IniFile, AnUnchangedFileIsNotReadAgainAndEveryEditIsSeen) {
  TempDir dir;
  const auto path = dir / "srv.ini";
  const time_t old = ::time(nullptr) - 60;
  writeAll(path, "[DUNA1]\r\nDatabase=/a.fdb\r\nPorta=3050\r\n");
  setModified(path, old);
  OpenCounter opens(dir.path());
  IniFile ini(path);
  EXPECT_EQ(ini.readString("DUNA1", "Database", ""), "/a.fdb");
  // The file was written before the counter existed, so the one open is the first read.
  EXPECT_EQ(opens.take(), 1);
  for (int i = 0; i < 3; ++i) {
    const auto snapshot = ini.snapshot();
    EXPECT_EQ(snapshot.readString("DUNA1", "Database", ""), "/a.fdb");
    EXPECT_EQ(snapshot.readInteger("DUNA1", "Porta", 0), 3050);
    // A new IniFile for the same path opens nothing either, so the kept text is not tied to one
    // object.
    EXPECT_EQ(IniFile(path).readInteger("DUNA1", "Porta", 0), 3050);
  }
  EXPECT_EQ(opens.take(), 0);

  writeAll(path, "[DUNA1]\r\nDatabase=/b.fdb\r\nPorta=3050\r\n");  // same inode and size
  // Inode, size and modification time now all match the earlier text. The status change time still
  // moves, since utimensat cannot put it back.
  setModified(path, old);
  EXPECT_EQ(ini.readString("DUNA1", "Database", ""), "/b.fdb");

  // Same size and modification time again, but the rename brings in another inode.
  writeAll(dir / "new.ini", "[DUNA1]\r\nDatabase=/c.fdb\r\nPorta=3050\r\n");
  setModified(dir / "new.ini", old);
  std::filesystem::rename(dir / "new.ini", path);
  EXPECT_EQ(ini.readString("DUNA1", "Database", ""), "/c.fdb");
  // Discards the opens made by the edits and the read after them, so the zero below concerns the
  // repeated read alone.
  opens.take();
  EXPECT_EQ(ini.readString("DUNA1", "Database", ""), "/c.fdb");
  EXPECT_EQ(opens.take(), 0);

  for (const char* db : {"/d.fdb", "/e.fdb", "/f.fdb"}) {  // edits within one tick of the clock
    writeAll(path, std::string("[DUNA1]\r\nDatabase=") + db + "\r\nPorta=3050\r\n");
    // Reading between the edits gives IniFile a text to keep, which the next edit of equal size
    // makes stale.
    EXPECT_EQ(ini.readString("DUNA1", "Database", ""), db);
  }
  std::filesystem::remove(path);
  // Once the file is gone the kept text must not be used, and the default comes back.
  EXPECT_EQ(ini.readString("DUNA1", "Database", "none"), "none");
}
