#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace duna {

struct IniEntries;

// The keys of an INI file as they were at one moment: reads from it all see the same
// text, and cost no file access.
class IniSnapshot {
 public:
  std::string readString(std::string_view section, std::string_view key, std::string_view def) const;
  int32_t readInteger(std::string_view section, std::string_view key, int32_t def) const;
  std::vector<std::string> keys(std::string_view section) const;
  std::optional<std::string> rawValue(std::string_view section, std::string_view key) const;

 private:
  friend class IniFile;
  explicit IniSnapshot(std::shared_ptr<const IniEntries> entries) : entries_(std::move(entries)) {}
  std::shared_ptr<const IniEntries> entries_;  // nullptr: no file
};

// One INI file: sections in square brackets, key=value lines. Section and key names
// match without regard to case. Every read looks at the file as it is now; reading
// never creates the file. A file that begins with a UTF-16 little-endian byte-order
// mark is read and written in UTF-16; any other file is UTF-8.
//
// The file is read again only when it changed: the text last read is kept, process
// wide, with the file's device, inode, size, and modification and change times (ns),
// and a read that finds all five as they were uses it. A file modified within
// kSettleTime before it was read is read again every time until it is older, so an
// edit within one tick of the file system's clock, which could leave all five as they
// were, is still seen.
class IniFile {
 public:
  static constexpr std::chrono::seconds kSettleTime{2};

  explicit IniFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // The file as it is now, for several reads that see the same text.
  IniSnapshot snapshot() const;

  // Blanks around the value and one pair of enclosing quotes (single or double) are
  // dropped; at most 2047 characters are returned.
  std::string readString(std::string_view section, std::string_view key, std::string_view def) const;

  // Decimal, or hexadecimal after "$", "x", "X", "0x" or "0X", with an optional sign.
  // Anything else, or a value outside the 32-bit range, gives the default.
  int32_t readInteger(std::string_view section, std::string_view key, int32_t def) const;

  // The keys of a section in the order of the file (a key written twice, once);
  // empty when the file or the section is missing.
  std::vector<std::string> keys(std::string_view section) const;

  // Writes the value in place of the key's line, adding the section and the key when
  // missing; every other line of the file stays as it was.
  // Throws IniWriteError "Unable to write to <path>" when the file cannot be written.
  void writeString(std::string_view section, std::string_view key, std::string_view value);
  void writeInteger(std::string_view section, std::string_view key, int32_t value);

  // The section names in the order of the file (a section written twice, once);
  // empty when the file is missing.
  std::vector<std::string> sections() const;

  // The value as the file holds it (blanks around it dropped); nullopt when the file,
  // the section or the key is missing.
  std::optional<std::string> rawValue(std::string_view section, std::string_view key) const;

 private:
  std::filesystem::path path_;
};

class IniWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The integer rule of the configuration file, also used for the port box.
std::optional<int32_t> parseIniInteger(std::string_view text);

}  // namespace duna
