/*
 * Reads and rewrites INI files, matching section and key names without regard to case. Reads go
 * through a snapshot: the file is parsed into an immutable list of entries, which a process-wide
 * cache shares for as long as the file's identity stays the same. Writes skip the cache, read the
 * file again, change or add one line, put the result in place with a rename and then drop the
 * cached entries. Listing the sections also reads the file directly.
 */
#include "base/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/text_codec.h"

namespace duna {
namespace {

// In bytes, and applied by readString alone; rawValue returns the value at full length.
constexpr size_t kMaxValueLength = 2047;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A CR is dropped only at the end, where a CR LF line leaves one.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An empty file gives an empty string; nullopt means that it could not be opened. writeString
// depends on the difference.
std::optional<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits a text into lines, keeping each line's own terminator so that a rewrite
// leaves untouched lines byte for byte as they were.
std::vector<std::string> splitKeepingBreaks(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return lines;
}

std::string_view withoutBreak(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// "[name]" -> name; not a section line -> nullopt.
std::optional<std::string_view> sectionName(std::string_view line) {
  // Text after the closing bracket is ignored, so "[ A ] x" names section "A", and "[]" is a
  // section with an empty name.
  line = trim(withoutBreak(line));
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trim(line.substr(1, close - 1));
}

// Both views point into the line they were taken from and end with it.
struct KeyLine {
  std::string_view key, value;
};

std::optional<KeyLine> keyLine(std::string_view line) {
  line = withoutBreak(line);
  // The first '=' divides the line, so "a=b=c" has the value "b=c". A line with no key, or whose
  // key starts with ';', is not a key line.
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto key = trim(line.substr(0, eq));
  if (key.empty() || key.front() == ';') return std::nullopt;
  return KeyLine{key, trim(line.substr(eq + 1))};
}

}  // namespace

// Takes an optional sign, then decimal digits or hexadecimal ones after "$", "x" or "0x": "-$10"
// is -16. Anything left over, a trailing blank included, makes the whole text invalid.
std::optional<int32_t> parseIniInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * base + d;
    // Checked at each digit so that a long number cannot overflow the 64-bit value. One above
    // INT32_MAX is let through because -2147483648 needs it; the range check after the sign
    // refuses it when positive.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

struct IniEntries {
  struct Entry {
    std::string section, key, value;
  };
  std::vector<Entry> entries;  // the key lines of every section, in the order of the file
};

namespace {

std::shared_ptr<const IniEntries> parseEntries(const std::string& bytes) {
  auto parsed = std::make_shared<IniEntries>();
  const auto text = decodeText(bytes).text;
  // Empty until the first section line, so key lines before it are dropped. Repeated sections and
  // keys are all kept, and findEntry returns the first match.
  std::optional<std::string> section;
  for (const auto& line : splitKeepingBreaks(text)) {
    if (auto name = sectionName(line)) {
      section = std::string(*name);
      continue;
    }
    if (!section) continue;
    if (auto kv = keyLine(line)) parsed->entries.push_back({*section, std::string(kv->key), std::string(kv->value)});
  }
  return parsed;
}

// What tells one state of a file from another without reading it.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified, changed;
  bool operator==(const FileIdentity& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
           same(changed, o.changed);
  }
};

struct CachedFile {
  FileIdentity identity;
  // A file changed moments before it was read could change again within the same timestamp and
  // with the same size, so an unsettled entry is never served from the cache.
  bool settled;  // modified more than kSettleTime before it was read
  std::shared_ptr<const IniEntries> entries;
};

// The files read so far, by path; a handful in a program (its own INI).
constexpr size_t kCachedFiles = 32;
// Guards the cache map; the entries it points to are constant and are read without it.
std::mutex cacheMutex;
std::map<std::string, CachedFile> cache;

void forget(const std::filesystem::path& path) {
  std::lock_guard lock(cacheMutex);
  cache.erase(path.string());
}

const IniEntries::Entry* findEntry(const IniEntries* entries, std::string_view section, std::string_view key) {
  if (!entries) return nullptr;
  for (const auto& e : entries->entries)
    if (equalsNoCase(e.section, section) && equalsNoCase(e.key, key)) return &e;
  return nullptr;
}

}  // namespace

IniSnapshot IniFile::snapshot() const {
  // The clock and the file's identity are both taken before the content. If the file changes in
  // between, the new content is stored under the old identity, and the next call sees a difference
  // and reads again.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return IniSnapshot(nullptr);
  const FileIdentity identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  const std::string key = path_.string();
  {
    std::lock_guard lock(cacheMutex);
    auto it = cache.find(key);
    if (it != cache.end() && it->second.settled && it->second.identity == identity) return IniSnapshot(it->second.entries);
  }
  // Read and parsed without the lock, so a slow disk does not hold up readers of other files. Two
  // threads may parse the same file at once; the later one to finish replaces the other's entry.
  auto bytes = readFile(path_);
  if (!bytes) return IniSnapshot(nullptr);
  auto entries = parseEntries(*bytes);
  const bool settled = st.st_mtim.tv_sec < now.tv_sec - kSettleTime.count();
  std::lock_guard lock(cacheMutex);
  // A full cache is emptied rather than sorted by age. Snapshots already handed out share
  // ownership of their entries and stay valid.
  if (cache.size() >= kCachedFiles && !cache.count(key)) cache.clear();
  cache[key] = CachedFile{identity, settled, entries};
  return IniSnapshot(std::move(entries));
}

std::optional<std::string> IniSnapshot::rawValue(std::string_view section, std::string_view key) const {
  if (const auto* e = findEntry(entries_.get(), section, key)) return e->value;
  return std::nullopt;
}

std::vector<std::string> IniSnapshot::keys(std::string_view section) const {
  std::vector<std::string> out;
  if (!entries_) return out;
  for (const auto& e : entries_->entries) {
    if (!equalsNoCase(e.section, section)) continue;
    bool seen = false;
    // The first spelling of a key in the file is the one listed; later ones that differ only in
    // case are skipped.
    for (const auto& k : out) seen = seen || equalsNoCase(k, e.key);
    if (!seen) out.push_back(e.key);
  }
  return out;
}

std::vector<std::string> IniFile::sections() const {
  std::vector<std::string> out;
  // The cached entries hold key lines only, so a section without keys could not be found there.
  auto bytes = readFile(path_);
  if (!bytes) return out;
  for (const auto& line : splitKeepingBreaks(decodeText(*bytes).text)) {
    auto name = sectionName(line);
    if (!name) continue;
    bool seen = false;
    for (const auto& n : out) seen = seen || equalsNoCase(n, *name);
    if (!seen) out.emplace_back(*name);
  }
  return out;
}

std::string IniSnapshot::readString(std::string_view section, std::string_view key, std::string_view def) const {
  auto raw = rawValue(section, key);
  if (!raw) return std::string(def);
  std::string v = *raw;
  // Only a matching pair is removed: "'a b '" keeps its inner blanks, while a lone quote stays as
  // it is. A key with an empty value gives an empty string, not the default.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  if (v.size() > kMaxValueLength) {
    // Cut on a character boundary: never leave half of a UTF-8 sequence.
    size_t cut = kMaxValueLength;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    v.resize(cut);
  }
  return v;
}

int32_t IniSnapshot::readInteger(std::string_view section, std::string_view key, int32_t def) const {
  auto raw = rawValue(section, key);
  if (!raw) return def;
  // The default also stands in for a value that is no valid 32-bit number, a quoted one included.
  return parseIniInteger(*raw).value_or(def);
}

std::optional<std::string> IniFile::rawValue(std::string_view section, std::string_view key) const {
  return snapshot().rawValue(section, key);
}

std::vector<std::string> IniFile::keys(std::string_view section) const { return snapshot().keys(section); }

std::string IniFile::readString(std::string_view section, std::string_view key, std::string_view def) const {
  return snapshot().readString(section, key, def);
}

int32_t IniFile::readInteger(std::string_view section, std::string_view key, int32_t def) const {
  return snapshot().readInteger(section, key, def);
}

void IniFile::writeInteger(std::string_view section, std::string_view key, int32_t value) {
  writeString(section, key, std::to_string(value));
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string failure = "Unable to write to " + path_.string();
  DecodedText decoded;
  auto bytes = readFile(path_);
  // A missing file starts as an empty text and is created below. One that exists but cannot be
  // opened is an error, since going on would replace its content with a single key.
  if (bytes) decoded = decodeText(*bytes);
  else if (std::filesystem::exists(path_)) throw IniWriteError(failure);

  auto lines = splitKeepingBreaks(decoded.text);
  const std::string newLine = std::string(key) + "=" + std::string(value) + "\r\n";
  bool inSection = false, done = false;
  std::optional<size_t> sectionEnd;  // index after the last non-blank line of the section
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (auto name = sectionName(lines[i])) {
      // Only the first section of that name is searched. A key added there comes before one in a
      // later section of the same name, so a read finds the new value.
      if (inSection) break;
      inSection = equalsNoCase(*name, section);
      if (inSection) sectionEnd = i + 1;
      continue;
    }
    if (!inSection) continue;
    if (auto kv = keyLine(lines[i]); kv && equalsNoCase(kv->key, key)) {
      lines[i] = newLine;
      done = true;
    } else if (!trim(withoutBreak(lines[i])).empty()) {
      // Blank lines do not move the end. With "[A]", "x=1", an empty line and "[B]", it stays at
      // 2, and a new key goes in before the empty line.
      sectionEnd = i + 1;
    }
  }
  auto ensureBreakBefore = [&](size_t at) {
    // The file's last line may have no line break, and the new text would otherwise be joined to
    // it.
    if (at > 0 && !lines[at - 1].empty() && lines[at - 1].back() != '\n') lines[at - 1] += "\r\n";
  };
  if (!done && sectionEnd) {
    ensureBreakBefore(*sectionEnd);
    lines.insert(lines.begin() + static_cast<long>(*sectionEnd), newLine);
  } else if (!done) {
    ensureBreakBefore(lines.size());
    lines.push_back("[" + std::string(section) + "]\r\n");
    lines.push_back(newLine);
  }
  std::string text;
  for (auto& l : lines) text += l;

  // Write beside the file and rename over it, so a failure never leaves half a file.
  // A link (an installed program's INI lives in /etc) stays a link: its target is written.
  std::error_code noLink, linkError;
  // Renaming over the link itself would replace it with a plain file. The weak form of the path
  // lookup also accepts a target that does not exist yet.
  const auto target =
      std::filesystem::is_symlink(path_, noLink) ? std::filesystem::weakly_canonical(path_, linkError) : path_;
  if (linkError) throw IniWriteError(failure);
  // A rename depends on the folder's permissions, not the file's, so without this check a
  // read-only file would be replaced.
  if (std::filesystem::exists(target) && ::access(target.c_str(), W_OK) != 0) throw IniWriteError(failure);
  // In the same folder as the target, because a rename cannot cross file systems.
  auto tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw IniWriteError(failure);
    auto encoded = encodeText(text, decoded.encoding);
    out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    // Brings out errors of buffered data, such as a full disk, while the old file is still in
    // place.
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw IniWriteError(failure);
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  // The cache is keyed by path, and the same file may have been read both through the link and by
  // its real name.
  forget(path_);
  forget(target);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw IniWriteError(failure);
  }
}

}  // namespace duna
