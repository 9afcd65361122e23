/*
 * Examines the settings file, the database, the print system, the kitchen screens, the order
 * record, HTTPS and the folders, and tells the result as findings: an area, a verdict and a text,
 * with marks for a warning or for something still undecided. selfCheck runs the checks in order
 * and hands on whether the database answered, so that later ones need not wait for it again. The
 * probes and the printer report at start call single checks of their own. Checks that take iniFile
 * read it themselves and keep nothing between calls, so a changed setting counts at the next call.
 */
#include "host/self_check.h"

#include "host/https_setup.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "base/app_paths.h"
#include "base/error_log.h"
#include "base/ini_file.h"
#include "base/sha256.h"
#include "base/text_codec.h"
#include "dataset/json_text.h"
#include "db/connection.h"
#include "db/ini_settings.h"
#include "kitchen/cups_printers.h"
#include "kitchen/imprimi_itens.h"
#include "kitchen/printer_status.h"
#include "screens/screen_page.h"
#include "screens/screen_changes.h"
#include "screens/screen_settings.h"
#include "orders/order_record.h"

namespace duna {
namespace {

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The whole-number settings, their defaults and the values that make sense.
struct IntegerKey {
  const char* section;
  const char* key;
  // Named in the message when the text is not a number, and listed by knownSettings. The readers
  // carry defaults of their own, so a default changed there must be changed here too.
  int32_t def;
  // Both ends are allowed. A value outside them gets a finding; it is not corrected here.
  int32_t min, max;
};
// Serves the range check, the search for misspelt names and knownSettings alike. A setting that
// gets a reader but no row in one of the two tables would be reported as one this server does not
// read.
constexpr IntegerKey kIntegerKeys[] = {
    {"SERVER", "Porta", 8080, 0, 65535},  // 0: no HTTP (with HTTPS on)
    {"SERVER", "PortaHttps", 0, 0, 65535},  // 0: no HTTPS
    {"SERVER", "MaxBodyMB", 64, 1, INT32_MAX},
    {"SERVER", "MaxBodiesMB", 256, 1, INT32_MAX},
    {"SERVER", "WriteTimeoutSec", 60, 1, INT32_MAX},
    {"SERVER", "ReadTimeoutSec", 30, 1, INT32_MAX},
    {"SERVER", "MaxWorkers", 256, 1, INT32_MAX},
    {"SERVER", "EsperaParadaSeg", 0, 0, INT32_MAX},  // 0: from the other limits
    {"DUNA1", "Porta", 3050, 1, 65535},
    {"DUNA1", "Pool", 8, 0, INT32_MAX},
    {"DUNA1", "ConnectTimeout", 15, 0, INT32_MAX},
    {"SERVER", "MaxReplyMB", 256, 1, INT32_MAX},
    {"SERVER", "DiasLog", 90, 0, INT32_MAX},
    {"DUNA1", "StatementTimeoutSec", 0, 0, INT32_MAX},
    {"IMPRESSAO", "Espera", 5, 0, INT32_MAX},
    {"PEDIDOS", "DiasRepeticao", orders::kDefaultRepeatDays, 0, orders::kMaxRepeatDays},
    {"IMPRESSAO", "EsperaStatusMs", 2000, 1, INT32_MAX},
    {"IMPRESSAO", "DiasCopias", 30, 0, INT32_MAX},
    {"TELAS", "AvisoMinutos", screens::kDefaultWarnMinutes, 1, INT32_MAX},
    {"TELAS", "AlertaMinutos", screens::kDefaultAlertMinutes, 1, INT32_MAX},
    {"TELAS", "DiasHistorico", screens::kDefaultHistoryDays, 0, INT32_MAX},
};

// Every setting the server reads: the integers above and these texts. In [IMPRESSAO],
// "Status.<queue>" (0 or 1) and "Reserva.<queue>" name a queue after their point.
struct TextKey {
  const char* section;
  const char* key;
  const char* def = "";
};
// These have no range to check; they are listed so that their names are known and their defaults
// can be shown.
constexpr TextKey kTextKeys[] = {
    {"SERVER", "Endereco"}, {"SERVER", "Usuario"},           {"SERVER", "Senha"}, {"SERVER", "Origens"},
    {"DUNA1", "Database"},  {"DUNA1", "Usuario", "SYSDBA"}, {"DUNA1", "Senha"},  {"IMPRESSAO", "PastaCopias"},
    {"SERVER", "Certificado"}, {"SERVER", "ChavePrivada"},
};
// The order shows: messages list the sections this way, and a key found in the wrong section is
// sent to the first one here that has it.
constexpr const char* kSections[] = {"SERVER", "DUNA1", "IMPRESSAO", "PEDIDOS", "TELAS"};
// Sections whose keys are names of the shop's own (the kitchen screens of [TELAS]) beside
// the settings listed above.
constexpr const char* kOpenSections[] = {"TELAS"};
// Compared with what stands before the first point of a key; what follows is the queue's name and
// is not checked against the queues CUPS has.
constexpr const char* kQueuePrefixes[] = {"Status", "Reserva"};

// Letters to change, add or drop to turn one name into the other, letter case aside.
size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the usual distance table is enough: after round i, row[j] is the distance from the
  // first i letters of `a` to the first j of `b`. It starts as 0, 1, 2 and so on, since from
  // nothing each letter has to be added.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left, saved before row[0] is overwritten; `above` does the same for
    // the next column.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      // In this order: drop a letter of `a`, add one of `b`, or change one (free when they agree).
      // Two swapped letters count as two changes, so "Prota" is 2 away from "Porta".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name nearest to a misspelt one, when it is near enough to be what was meant.
std::optional<std::string> nearest(std::string_view name, const std::vector<std::string>& known) {
  std::optional<std::string> best;
  size_t bestDistance = SIZE_MAX;
  for (const auto& k : known) {
    const size_t d = editDistance(name, k);
    // Strictly less, so of two equally near names the one listed first is suggested.
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  // Two letters may differ when both names have at least six, otherwise one. "Databsae" (distance
  // 2, 8 letters) leads to Database; "Prota" (distance 2, 5 letters) gets no suggestion, as among
  // short names that would fit too many.
  const size_t allowed = std::min(name.size(), best ? best->size() : 0) >= 6 ? 2 : 1;
  if (!best || bestDistance > allowed) return std::nullopt;
  return best;
}

// The integer keys come first, then the texts. A section neither table has gives an empty list,
// for which nearest() finds nothing.
std::vector<std::string> keysOf(std::string_view section) {
  std::vector<std::string> out;
  for (const auto& k : kIntegerKeys)
    if (equalsNoCase(k.section, section)) out.emplace_back(k.key);
  for (const auto& k : kTextKeys)
    if (equalsNoCase(k.section, section)) out.emplace_back(k.key);
  return out;
}

// Sections and keys that the server does not read (a misspelt name leaves its setting
// at the default), each with the name it was probably meant to be.
void unknownNames(const IniFile& ini, const std::string& file, std::vector<Finding>& out) {
  const std::vector<std::string> sections(std::begin(kSections), std::end(kSections));
  // Marked ok with the warning flag: a strange name is worth telling but does not fail the check.
  auto warn = [&](std::string text) { out.push_back({"config", true, file + ": " + std::move(text), true}); };
  for (const auto& section : ini.sections()) {
    const bool known = std::any_of(sections.begin(), sections.end(), [&](const auto& s) { return equalsNoCase(s, section); });
    if (!known) {
      const auto meant = nearest(section, sections);
      // Joined as a sentence would have it: "[SERVER], [DUNA1], [IMPRESSAO], [PEDIDOS] and
      // [TELAS]". It is shown only when no section is near enough to suggest.
      std::string all;
      for (size_t i = 0; i < sections.size(); ++i)
        all += (i == 0 ? "[" : i + 1 == sections.size() ? " and [" : ", [") + sections[i] + "]";
      warn("[" + section + "] is not a section this server reads" +
           (meant ? "; did you mean [" + *meant + "]?" : " (it reads " + all + ")"));
      // One warning for the whole section: its keys are not gone through, as each would only
      // repeat that the section is not read.
      continue;
    }
    const auto known_keys = keysOf(section);
    if (std::any_of(std::begin(kOpenSections), std::end(kOpenSections),
                    [&](const char* s) { return equalsNoCase(s, section); })) {
      // Its other keys are names of the shop's own; one a letter or two from a setting
      // is that setting misspelt, more likely than a screen.
      for (const auto& key : ini.keys(section)) {
        if (std::any_of(known_keys.begin(), known_keys.end(), [&](const auto& k) { return equalsNoCase(k, key); }))
          continue;
        // A key far from every setting is taken as a screen's name and passes without a word.
        if (auto meant = nearest(key, known_keys))
          warn("[" + section + "] " + key + " is not a setting this server reads, so it makes a kitchen screen of that "
               "name; did you mean " + *meant + "?");
      }
      continue;
    }
    for (const auto& key : ini.keys(section)) {
      if (std::any_of(known_keys.begin(), known_keys.end(), [&](const auto& k) { return equalsNoCase(k, key); }))
        continue;
      // The first point divides the key, so a queue's name may have points of its own. With
      // nothing after the point it is no queue key and gets the general message below.
      const auto dot = key.find('.');
      if (equalsNoCase(section, "IMPRESSAO") && dot != std::string::npos && dot + 1 < key.size()) {
        const std::string prefix = key.substr(0, dot);
        if (std::any_of(std::begin(kQueuePrefixes), std::end(kQueuePrefixes),
                        [&](const char* p) { return equalsNoCase(p, prefix); }))
          continue;
        if (auto meant = nearest(prefix, {std::begin(kQueuePrefixes), std::end(kQueuePrefixes)})) {
          // The queue's part is put back as it was written: "Statos.cozinha" brings the suggestion
          // Status.cozinha.
          warn("[" + section + "] " + key + " is not a setting this server reads; did you mean " + *meant +
               key.substr(dot) + "?");
          continue;
        }
      }
      std::string text = "[" + section + "] " + key + " is not a setting this server reads";
      // A near name in the same section comes before an exact one elsewhere; only when there is
      // none are the other sections searched. Pool under [SERVER] is near nothing there, so the
      // text says it belongs in [DUNA1].
      if (auto meant = nearest(key, known_keys)) {
        text += "; did you mean " + *meant + "?";
      } else {
        for (const auto& other : sections) {
          if (equalsNoCase(other, section)) continue;
          const auto there = keysOf(other);
          if (std::any_of(there.begin(), there.end(), [&](const auto& k) { return equalsNoCase(k, key); })) {
            text += "; it belongs in [" + other + "]";
            break;
          }
        }
      }
      warn(std::move(text));
    }
  }
}

// "Status.<queue>" is 0 (never ask that queue's printer) or 1.
void queueSwitches(const IniFile& ini, const std::string& file, std::vector<Finding>& out) {
  for (const auto& key : ini.keys("IMPRESSAO")) {
    // "Status." has 7 characters; a key no longer than that names no queue and is left to
    // unknownNames.
    if (key.size() <= 7 || !equalsNoCase(std::string_view(key).substr(0, 7), "Status.")) continue;
    const auto raw = ini.rawValue("IMPRESSAO", key).value_or("");
    const auto value = parseIniInteger(raw);
    // Two mistakes in one test: a text that is no number falls back to 1, while a number such as 2
    // still has the printer asked. The end of the message tells which of them happened.
    if (!value || (*value != 0 && *value != 1))
      out.push_back({"config", false, file + ": [IMPRESSAO] " + key + " = " + inQuotes(raw) +
                                          " is neither 0 (do not ask the printer) nor 1 (ask it); " +
                                          (value ? "the printer is asked" : "1 is used")});
  }
}

// The columns are read by position (0 code, 1 name, 2 printer) in groupPrinters and
// printingFinding, so their order must stay. Groups with a null or blank printer are left out
// here, so no rows means that no group names one.
constexpr const char* kGroupPrintersSql =
    "SELECT CODIGO, NOME, IMPRESSORA FROM ACADGPRD WHERE IMPRESSORA IS NOT NULL AND TRIM(IMPRESSORA) <> '' "
    "ORDER BY CODIGO";

std::string listedPrinters(const std::vector<kitchen::Printer>& printers) {
  std::string listed;
  for (const auto& p : printers) listed += (listed.empty() ? "" : ", ") + p.name;
  return printers.empty() ? "CUPS lists no printer" : "CUPS lists: " + listed;
}

}  // namespace

// Servers with the same values must get the same digest however their files are laid out, so the
// text hashed is put in a fixed form: sections in the order of the list, keys in capitals and
// sorted. Values go in as readString gives them, so a change of letter case in a value does change
// the digest.
std::string kitchenSettingsDigest(const std::filesystem::path& iniFile) {
  const IniSnapshot ini = IniFile(iniFile).snapshot();
  std::string text;
  for (const char* section : kSameOnEveryServer) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& key : ini.keys(section)) {
      std::string upper = key;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      entries.emplace_back(std::move(upper), ini.readString(section, key, ""));
    }
    std::sort(entries.begin(), entries.end());
    // Written even for a section without keys, so that a key moved from one section to another
    // alters the text.
    text += "[" + std::string(section) + "]\n";
    for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
  }
  return sha256Hex(text);
}

std::vector<KnownSetting> knownSettings() {
  std::vector<KnownSetting> out;
  for (const auto& k : kIntegerKeys) out.push_back({k.section, k.key, std::to_string(k.def)});
  for (const auto& k : kTextKeys) out.push_back({k.section, k.key, k.def});
  return out;
}

// A run of line breaks becomes one space, so "a\r\n\nb" gives "a b". Other control characters pass
// through; findingLine deals with those.
std::string oneLine(std::string_view s) {
  std::string out;
  bool inBreak = false;
  for (char c : s) {
    const bool isBreak = c == '\r' || c == '\n';
    if (isBreak && !inBreak) out += ' ';
    if (!isBreak) out += c;
    inBreak = isBreak;
  }
  return out;
}

namespace {

// The path is copied into the function, which therefore does not depend on the caller's path still
// existing when the settings are read.
db::Connection connectionFor(const std::filesystem::path& iniFile) {
  return db::Connection([iniFile](db::ConnectionSettings& s) { s = db::readDatabaseSettings(iniFile); });
}

// The folder can be written, or made where it is missing (nothing is made here: the
// writers make their folders when they first write).
Finding folderWritable(std::string area, const std::filesystem::path& folder) {
  auto existing = folder;
  std::error_code ec;
  // Climbs to the nearest ancestor that exists: for /srv/a/b where only /srv is there, /srv is
  // what gets tested. The root is its own parent, and the last condition ends the climb there.
  while (!std::filesystem::exists(existing, ec) && existing.has_parent_path() && existing != existing.parent_path())
    existing = existing.parent_path();
  const std::string name = inQuotes(folder.string());
  if (!std::filesystem::is_directory(existing, ec))
    return {std::move(area), false, "cannot create " + name + ": " + inQuotes(existing.string()) + " is not a folder"};
  // Making an entry in a folder takes both the write and the search permission. The text tells the
  // two cases apart: the folder itself refuses, or the ancestor in which it would have to be made.
  if (::access(existing.c_str(), W_OK | X_OK) != 0)
    return {std::move(area), false, (existing == folder ? "cannot write in " : "cannot create ") + name + ": " +
                                        std::strerror(errno)};
  return {std::move(area), true, name + (existing == folder ? " is writable" : " can be created")};
}

}  // namespace

// Messages should name the file to be edited, not a link to it. When the target cannot be worked
// out, the path as given is used.
std::filesystem::path editedIniPath(const std::filesystem::path& iniFile) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(iniFile, ec)) return iniFile;
  const auto target = std::filesystem::weakly_canonical(iniFile, ec);
  return ec ? iniFile : target;
}

std::vector<Finding> checkConfiguration(const std::filesystem::path& iniFile) {
  std::vector<Finding> out;
  const std::string file = editedIniPath(iniFile).string();
  // Without a file to read, the checks below would find nothing to object to, so this one finding
  // is the whole answer; the same goes for a file that cannot be opened.
  if (!std::filesystem::exists(iniFile)) {
    out.push_back({"config", false, "no configuration file " + inQuotes(file) + ": every setting has its default"});
    return out;
  }
  if (std::ifstream in(iniFile, std::ios::binary); !in) {
    out.push_back({"config", false, "cannot read " + inQuotes(file) + ": " + std::strerror(errno) +
                                        "; every setting has its default"});
    return out;
  }
  const IniFile ini(iniFile);
  unknownNames(ini, file, out);
  queueSwitches(ini, file, out);
  for (const auto& k : kIntegerKeys) {
    // A key that is not in the file has its default and nothing to check.
    const auto raw = ini.rawValue(k.section, k.key);
    // [TELAS]'s numbers are checked with the screens, in the words of their reader.
    if (!raw || equalsNoCase(k.section, screens::kSection)) continue;
    const auto value = parseIniInteger(*raw);
    const std::string where = file + ": [" + k.section + "] " + k.key + " = " + inQuotes(*raw);
    // MaxWorkers = "abc" is reported with the 256 used in its place; MaxWorkers = "0" is a number
    // but below 1, so it is reported with the range.
    if (!value)
      out.push_back({"config", false, where + " is not a whole number; " + std::to_string(k.def) + " is used"});
    else if (*value < k.min || *value > k.max)
      out.push_back({"config", false, where + " is out of range (" + std::to_string(k.min) + " to " +
                                          std::to_string(k.max) + ")"});
  }
  const std::string address = ini.readString("SERVER", "Endereco", "");
  // Room for an IPv6 address, the longer of the two kinds. Only the verdict of inet_pton matters,
  // the bytes are not used; a host name is refused, since it is neither kind.
  unsigned char buf[16];
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), buf) != 1 && inet_pton(AF_INET6, address.c_str(), buf) != 1)
    out.push_back({"config", false, file + ": [SERVER] Endereco = " + inQuotes(address) +
                                        " is not an IP address (e.g. 127.0.0.1, 192.168.0.10 or ::1)"});
  // Said only when nothing above failed or warned, so it never stands beside a complaint about the
  // file.
  if (std::none_of(out.begin(), out.end(), [](const Finding& f) { return !f.ok || f.warning; }))
    out.push_back({"config", true, inQuotes(file) + ": every value reads as written"});
  // The password itself is never shown.
  if (ini.readString("SERVER", "Usuario", "").empty() && !ini.readString("SERVER", "Senha", "").empty())
    out.push_back({"config", true, file + ": [SERVER] Senha is set without Usuario: HTTP authentication is on, "
                                          "any user name with that password is let in"});
  return out;
}

Finding checkDatabase(const std::filesystem::path& iniFile) {
  const auto settings = db::readDatabaseSettings(iniFile);
  if (settings.database.empty())
    return {"database", false,
            "no database configured ([DUNA1] Database is empty in " + inQuotes(editedIniPath(iniFile).string()) + ")"};
  try {
    auto conn = connectionFor(iniFile);
    // A system table that Firebird databases have, so the answer does not depend on the shop's own
    // tables.
    conn.query("SELECT 1 FROM RDB$DATABASE");
    conn.close();
    return {"database", true, inQuotes(settings.database) + " answers"};
  } catch (const db::DbFileInUse& e) {
    // An embedded database is open in one process at a time: a server running on it
    // holds it, so this check cannot attach it (the server itself can).
    return {"database", false, inQuotes(settings.database) +
                                   ": another process has the file open: this server (srvdunapedido running on "
                                   "it) or another program (isql-fb, a Firebird server); the embedded engine "
                                   "lets one process at a time open it (" + oneLine(e.what()) + ")"};
  } catch (const std::exception& e) {
    return {"database", false, inQuotes(settings.database) + ": " + oneLine(e.what())};
  }
}

db::ResultSet groupPrinters(db::Connection& conn, const std::filesystem::path& iniFile) {
  db::ResultSet groups = conn.query(kGroupPrintersSql);
  const auto screens = screens::readScreenSettings(IniFile(iniFile));
  // A group whose printer name is that of a kitchen screen is taken out: it has no queue to look
  // for, and printingFinding would report it as naming a printer CUPS does not list.
  std::erase_if(groups.rows, [&](const db::Row& row) { return screens.find(row.at(2).asString(), kitchen::samePrinterName).has_value(); });
  return groups;
}

// Asks nobody anything: it compares the two lists it is given, so the caller decides how long CUPS
// and the database may take. A group without a queue of its name goes to `missing`, one whose
// queue is paused or rejects jobs to `blocked`, and one entry in either fails the finding.
Finding printingFinding(const std::vector<kitchen::Printer>& printers, const db::ResultSet& groups) {
  std::string missing, blocked;
  for (const auto& row : groups.rows) {
    // Compared as printing compares.
    const auto it = std::find_if(printers.begin(), printers.end(), [&](const kitchen::Printer& p) {
      return kitchen::samePrinterName(p.name, row.at(2).asString());
    });
    const kitchen::Printer* found = it == printers.end() ? nullptr : &*it;
    const std::string name = row.at(1).asString();
    // For example: group 3 (Pizzas) -> "cozinha". The parentheses are dropped when the group has
    // no name.
    const std::string group = "group " + row.at(0).asString() + (name.empty() ? "" : " (" + name + ")") + " -> " +
                              inQuotes(row.at(2).asString());
    if (!found) {
      missing += (missing.empty() ? "" : ", ") + group;
    } else if (found->paused || !found->accepting) {
      // Its tickets would fail: refused, or left waiting and cancelled.
      std::string why = found->paused ? "paused (cupsenable " + found->name + ")" : "";
      // A queue can be paused and reject jobs at once; both are then named, each with the command
      // that ends it.
      if (!found->accepting) why += (why.empty() ? "" : " and ") + ("rejects jobs (cupsaccept " + found->name + ")");
      blocked += (blocked.empty() ? "" : ", ") + group + " " + why;
    }
  }
  const std::string listed = listedPrinters(printers);
  if (!missing.empty() || !blocked.empty())
    return {"printing", false,
            listed + (missing.empty() ? "" : "; groups naming a printer CUPS does not list: " + missing) +
                (blocked.empty() ? "" : "; groups whose printer cannot print: " + blocked)};
  return {"printing", true, listed + "; every group's printer is listed"};
}

// CUPS is asked first, but its failure is only remembered: whether it matters depends on a group
// naming a printer, which the database has to tell. Without that answer the finding stays
// undecided, neither a failure nor a promise that printing works.
Finding checkPrinting(const std::filesystem::path& iniFile, bool databaseAnswers) {
  std::vector<kitchen::Printer> printers;
  std::string cupsFailure;
  try {
    printers = kitchen::listPrinters();
  } catch (const std::exception& e) {
    cupsFailure = oneLine(e.what());
  }
  const std::string listed = cupsFailure.empty() ? listedPrinters(printers) : std::string();
  // Which printers the groups need is not known without their rows: the database's
  // own finding says why, and printing is decided once they can be read.
  auto undecided = [&](const std::string& why) {
    Finding f{"printing", true,
              cupsFailure.empty() ? listed + "; the groups' printers are not checked " + why
                                  : "CUPS cannot be reached (" + cupsFailure +
                                        "); whether a product group names a printer is not known " + why};
    // Undecided is ok in itself; it becomes a warning when CUPS is out of reach too, as printing
    // would then fail if a group needs it.
    f.warning = !cupsFailure.empty();
    // PrinterStartReport repeats the check for as long as this is set.
    f.pending = true;
    return f;
  };
  if (db::readDatabaseSettings(iniFile).database.empty()) {
    Finding f = undecided("without a database");
    f.pending = false;  // nothing will change until the configuration does
    return f;
  }
  // The caller has already waited for the database in vain, so no second attempt is made. A caller
  // that has not asked it learns the same from the query below.
  if (!databaseAnswers) return undecided("while the database does not answer");
  auto conn = connectionFor(iniFile);
  try {
    // Asked apart from the groups' query to tell two failures from each other: a database that
    // does not answer leaves the matter pending, while one that answers but cannot give the groups
    // is a failure, and repeating the check would not be waiting for anything.
    conn.query("SELECT 1 FROM RDB$DATABASE");
  } catch (const std::exception&) {
    return undecided("while the database does not answer");
  }
  db::ResultSet groups;
  try {
    groups = groupPrinters(conn, iniFile);
    conn.close();
  } catch (const std::exception& e) {
    return {"printing", false,
            (cupsFailure.empty() ? listed : std::string(kCupsUnreachable) + cupsFailure) +
                "; the groups' printers could not be read: " + oneLine(e.what())};
  }
  // A shop whose groups name no printer prints nothing: no print system needed.
  if (!cupsFailure.empty()) {
    if (groups.rows.empty())
      return {"printing", true, "not used: no product group names a printer (CUPS cannot be reached: " + cupsFailure + ")"};
    return {"printing", false, std::string(kCupsUnreachable) + cupsFailure};
  }
  return printingFinding(printers, groups);
}

Finding checkScreens(const std::filesystem::path& iniFile, std::chrono::milliseconds cupsLimit) {
  const auto settings = screens::readScreenSettings(IniFile(iniFile));
  std::string problems;
  for (const auto& p : settings.problems) problems += "; " + p;
  // No screen is a normal setup, so the verdict rests on the problems met while reading [TELAS].
  if (settings.screens.empty())
    return {"screens", settings.problems.empty(), "no kitchen screen configured ([TELAS])" + problems};
  std::vector<kitchen::Printer> printers;
  std::string cupsFailure;
  bool needCups = false;
  // CUPS is asked only when some screen also prints on a queue; a shop with screens alone needs no
  // print system here.
  for (const auto& sc : settings.screens) needCups = needCups || !sc.queue.empty();
  if (needCups) try {
      printers = kitchen::listPrinters(cupsLimit);
    } catch (const std::exception& e) {
      cupsFailure = oneLine(e.what());
    }
  bool ok = settings.problems.empty();
  std::string text;
  for (const auto& sc : settings.screens) {
    text += (text.empty() ? "" : ", ") + inQuotes(sc.name) + (sc.expo ? " (the expo, every station)" : "") + " at " +
            screens::screenPagePath(sc.name);
    if (sc.queue.empty()) continue;
    bool listed = false;
    // After a CUPS failure the list is empty, so each screen with a queue fails here, and the text
    // below gives the reason: not listed, or CUPS not reached.
    for (const auto& p : printers) listed = listed || kitchen::samePrinterName(p.name, sc.queue);
    ok = ok && listed;
    text += std::string(" with tickets on ") + inQuotes(sc.queue) +
            (listed ? "" : cupsFailure.empty() ? " (CUPS does not list it)" : " (CUPS cannot be reached: " + cupsFailure + ")");
  }
  const std::string kept = settings.historyDays == 0 ? std::string("cleared cards kept for good")
                                                     : "cleared cards kept " + std::to_string(settings.historyDays) + " days";
  return {"screens", ok,
          text + "; late after " + std::to_string(settings.alertMinutes) + " min (yellow after " +
              std::to_string(settings.warnMinutes) + "); " + kept + problems};
}

// The thermal printers are asked for their status through this filter, here and in the report at
// start, so that a stopped queue is not reported twice. The list is taken by value and the
// caller's own stays whole.
std::vector<kitchen::Printer> queuesTakingJobs(std::vector<kitchen::Printer> printers) {
  std::erase_if(printers, [](const kitchen::Printer& p) { return p.paused || !p.accepting; });
  return printers;
}

// Looks for screens that share a name with a CUPS queue, where a group naming it could mean
// either. No value means there is nothing to say, and selfCheck then adds no line.
std::optional<Finding> checkScreenNames(const std::filesystem::path& iniFile) {
  const auto settings = screens::readScreenSettings(IniFile(iniFile));
  if (settings.screens.empty()) return std::nullopt;
  std::vector<kitchen::Printer> printers;
  try {
    printers = kitchen::listPrinters();
  } catch (const std::exception&) {
    return std::nullopt;  // printing says CUPS cannot be reached
  }
  std::string text;
  for (const auto& sc : settings.screens) {
    const auto queue = std::find_if(printers.begin(), printers.end(),
                                    [&](const kitchen::Printer& p) { return kitchen::samePrinterName(p.name, sc.name); });
    // No queue of that name, so there is nothing to mix up.
    if (queue == printers.end()) continue;
    // The expo is never a group's target; a screen printing on that queue itself loses nothing.
    if (!sc.expo && kitchen::samePrinterName(sc.queue, queue->name)) continue;
    text += (text.empty() ? "" : "; ") + std::string(sc.expo ? "the expo " : "the screen ") + inQuotes(sc.name) +
            " has the name of the CUPS queue " + inQuotes(queue->name) + ": product groups naming it " +
            (sc.expo ? "print on the queue (the expo is no group's station)"
                     : "go to the screen, and the queue gets no ticket of theirs (" + sc.name + "=" + queue->name +
                           " in [TELAS] prints them there too)");
  }
  if (text.empty()) return std::nullopt;
  // A warning and not a failure: the setup works, but tickets may go elsewhere than the shop
  // expects.
  return Finding{"screens", true, text, true};
}

std::optional<Finding> checkScreenNamesFit(const std::filesystem::path& iniFile, bool databaseAnswers) {
  const auto settings = screens::readScreenSettings(IniFile(iniFile));
  // With the database out of reach its own finding says so, and a second failure for the same
  // cause is spared.
  if (settings.screens.empty() || !databaseAnswers) return std::nullopt;
  std::string text;
  try {
    auto conn = connectionFor(iniFile);
    // One connection serves all the screens, and a name that does not fit does not stop the others
    // from being checked; an exception does, and leaves a single finding.
    for (const auto& sc : settings.screens)
      if (auto problem = screens::screenNameProblem(conn, sc.name))
        text += (text.empty() ? "" : "; ") + inQuotes(sc.name) + ": " + *problem;
    conn.close();
  } catch (const std::exception& e) {
    return Finding{"screen names", false, "not checked: " + oneLine(e.what())};
  }
  if (text.empty()) return std::nullopt;
  return Finding{"screen names", false, text + " (that screen shows its failure; the others work)"};
}

Finding checkOrderRecord(const std::filesystem::path& iniFile, bool databaseAnswers, bool create) {
  const int days = orders::readRepeatDays(IniFile(iniFile));
  // Two reasons not to connect: the record is switched off (0 days or less), or the database does
  // not answer. The text is then made from a state marked usable, so that the finding describes
  // the setting without failing.
  if (days <= 0 || !databaseAnswers) {
    orders::RecordTableState unasked;
    unasked.usable = true;
    const std::string text = orders::describeRecordTable(unasked, days);
    return {"orders", true, days <= 0 ? text : text + "; not checked without the database"};
  }
  try {
    auto conn = connectionFor(iniFile);
    conn.open();
    // `create` decides whether the table is prepared or merely probed; both give the same kind of
    // state, so the finding reads alike.
    const auto state = create ? orders::prepareRecordTable(conn) : orders::probeRecordTable(conn);
    conn.close();
    return {"orders", state.usable, orders::describeRecordTable(state, days)};
  } catch (const std::exception& e) {
    return {"orders", false, "the record of stored orders could not be checked: " + oneLine(e.what())};
  }
}

// The log folder is checked in any case, the copies' folder only when one is set. Their areas
// differ, so both keep their place in the health report's JSON.
std::vector<Finding> checkFolders(const std::filesystem::path& iniFile) {
  std::vector<Finding> out{folderWritable("log", defaultErrorLog().folder())};
  const auto print = kitchen::readPrintSettings(IniFile(iniFile));
  if (!print.pastaCopias.empty()) out.push_back(folderWritable("copies", print.pastaCopias));
  return out;
}

// One finding per thermal printer behind a raw queue (socket://host:port) that takes
// jobs: what it says when asked for its status. Nothing when CUPS cannot be reached, nor
// for a queue that is paused or rejects jobs: printing gives those their one verdict.
std::vector<Finding> checkThermalPrinters(const std::filesystem::path& iniFile) {
  std::vector<Finding> out;
  try {
    const auto settings = kitchen::readStatusSettings(IniFile(iniFile));
    for (const auto& st : kitchen::rawPrinterStates(queuesTakingJobs(kitchen::listPrinters()), settings))
      out.push_back({"printer", st.ready, st.line()});
  } catch (const std::exception&) {
  }
  return out;
}

std::vector<Finding> selfCheck(const std::filesystem::path& iniFile, bool askPrinters, bool createTables) {
  auto out = checkConfiguration(iniFile);
  out.push_back(checkDatabase(iniFile));
  // Read at once, while the database's finding is still the last one; a finding added between
  // these two lines would be taken for it.
  const bool databaseAnswers = out.back().ok;
  out.push_back(checkPrinting(iniFile, databaseAnswers));
  out.push_back(checkScreens(iniFile));
  if (auto names = checkScreenNames(iniFile)) out.push_back(std::move(*names));
  if (auto fit = checkScreenNamesFit(iniFile, databaseAnswers)) out.push_back(std::move(*fit));
  // Without a database configured there is no order record to speak of, and the database's finding
  // has already said so.
  if (!db::readDatabaseSettings(iniFile).database.empty())
    out.push_back(checkOrderRecord(iniFile, databaseAnswers, createTables));
  // Left to the caller, since a printer that is switched off can hold up the answer.
  if (askPrinters)
    for (auto& f : checkThermalPrinters(iniFile)) out.push_back(std::move(f));
  for (auto& f : checkFolders(iniFile)) out.push_back(std::move(f));
  for (auto& f : checkHttps(iniFile)) out.push_back(std::move(f));
  return out;
}

// One line whatever the texts of the database hold.
std::string findingLine(const Finding& f) {
  // The labels are padded to five characters, so that the areas line up. A failure goes before a
  // warning when both are set, and control characters are escaped so that a name from the database
  // cannot break the line.
  return (!f.ok ? "FAIL " : f.warning ? "warn " : "ok   ") + f.area + ": " + escapeControls(f.text);
}

}  // namespace duna
