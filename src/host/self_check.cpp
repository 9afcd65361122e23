#include "host/self_check.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/app_paths.h"
#include "base/error_log.h"
#include "base/ini_file.h"
#include "dataset/json_text.h"
#include "db/connection.h"
#include "db/ini_settings.h"
#include "kitchen/cups_printers.h"
#include "kitchen/imprimi_itens.h"
#include "kitchen/printer_status.h"
#include "screens/screen_page.h"
#include "screens/screen_settings.h"
#include "orders/order_record.h"

namespace duna {
namespace {

// The whole-number settings, their defaults and the values that make sense.
struct IntegerKey {
  const char* section;
  const char* key;
  int32_t def;
  int32_t min, max;
};
constexpr IntegerKey kIntegerKeys[] = {
    {"SERVER", "Porta", 8080, 1, 65535},
    {"SERVER", "MaxBodyMB", 64, 1, INT32_MAX},
    {"SERVER", "MaxBodiesMB", 256, 1, INT32_MAX},
    {"SERVER", "WriteTimeoutSec", 60, 1, INT32_MAX},
    {"SERVER", "ReadTimeoutSec", 30, 1, INT32_MAX},
    {"SERVER", "MaxWorkers", 256, 1, INT32_MAX},
    {"SERVER", "EsperaParadaSeg", 0, 1, INT32_MAX},  // 0: from the other limits
    {"DUNA1", "Porta", 3050, 1, 65535},
    {"DUNA1", "Pool", 8, 0, INT32_MAX},
    {"DUNA1", "ConnectTimeout", 15, 0, INT32_MAX},
    {"IMPRESSAO", "Espera", 5, 0, INT32_MAX},
    {"PEDIDOS", "DiasRepeticao", orders::kDefaultRepeatDays, 0, orders::kMaxRepeatDays},
    {"IMPRESSAO", "EsperaStatusMs", 2000, 1, INT32_MAX},
    {"TELAS", "AlertaMinutos", 10, 1, INT32_MAX},
};

constexpr const char* kGroupPrintersSql =
    "SELECT CODIGO, NOME, IMPRESSORA FROM ACADGPRD WHERE IMPRESSORA IS NOT NULL AND TRIM(IMPRESSORA) <> '' "
    "ORDER BY CODIGO";

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string listedPrinters(const std::vector<kitchen::Printer>& printers) {
  std::string listed;
  for (const auto& p : printers) listed += (listed.empty() ? "" : ", ") + p.name;
  return printers.empty() ? "CUPS lists no printer" : "CUPS lists: " + listed;
}

}  // namespace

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

db::Connection connectionFor(const std::filesystem::path& iniFile) {
  return db::Connection([iniFile](db::ConnectionSettings& s) { s = db::readDatabaseSettings(iniFile); });
}

// The folder can be written, or made where it is missing (nothing is made here: the
// writers make their folders when they first write).
Finding folderWritable(std::string area, const std::filesystem::path& folder) {
  auto existing = folder;
  std::error_code ec;
  while (!std::filesystem::exists(existing, ec) && existing.has_parent_path() && existing != existing.parent_path())
    existing = existing.parent_path();
  const std::string name = inQuotes(folder.string());
  if (!std::filesystem::is_directory(existing, ec))
    return {std::move(area), false, "cannot create " + name + ": " + inQuotes(existing.string()) + " is not a folder"};
  if (::access(existing.c_str(), W_OK | X_OK) != 0)
    return {std::move(area), false, (existing == folder ? "cannot write in " : "cannot create ") + name + ": " +
                                        std::strerror(errno)};
  return {std::move(area), true, name + (existing == folder ? " is writable" : " can be created")};
}

}  // namespace

std::vector<Finding> checkConfiguration(const std::filesystem::path& iniFile) {
  std::vector<Finding> out;
  const std::string file = iniFile.string();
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
  for (const auto& k : kIntegerKeys) {
    const auto raw = ini.rawValue(k.section, k.key);
    if (!raw) continue;
    const auto value = parseIniInteger(*raw);
    const std::string where = file + ": [" + k.section + "] " + k.key + " = " + inQuotes(*raw);
    if (!value)
      out.push_back({"config", false, where + " is not a whole number; " + std::to_string(k.def) + " is used"});
    else if (*value < k.min || *value > k.max)
      out.push_back({"config", false, where + " is out of range (" + std::to_string(k.min) + " to " +
                                          std::to_string(k.max) + ")"});
  }
  const std::string address = ini.readString("SERVER", "Endereco", "");
  unsigned char buf[16];
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), buf) != 1 && inet_pton(AF_INET6, address.c_str(), buf) != 1)
    out.push_back({"config", false, file + ": [SERVER] Endereco = " + inQuotes(address) +
                                        " is not an IP address (e.g. 127.0.0.1, 192.168.0.10 or ::1)"});
  if (out.empty()) out.push_back({"config", true, inQuotes(file) + ": every value reads as written"});
  // The password itself is never shown.
  if (ini.readString("SERVER", "Usuario", "").empty() && !ini.readString("SERVER", "Senha", "").empty())
    out.push_back({"config", true, file + ": [SERVER] Senha is set without Usuario: HTTP authentication is on, "
                                          "any user name with that password is let in"});
  return out;
}

Finding checkDatabase(const std::filesystem::path& iniFile) {
  const auto settings = db::readDatabaseSettings(iniFile);
  if (settings.database.empty())
    return {"database", false, "no database configured ([DUNA1] Database is empty in " + inQuotes(iniFile.string()) + ")"};
  try {
    auto conn = connectionFor(iniFile);
    conn.query("SELECT 1 FROM RDB$DATABASE");
    conn.close();
    return {"database", true, inQuotes(settings.database) + " answers"};
  } catch (const std::exception& e) {
    return {"database", false, inQuotes(settings.database) + ": " + oneLine(e.what())};
  }
}

db::ResultSet groupPrinters(db::Connection& conn, const std::filesystem::path& iniFile) {
  db::ResultSet groups = conn.query(kGroupPrintersSql);
  const auto screens = screens::readScreenSettings(IniFile(iniFile));
  std::erase_if(groups.rows, [&](const db::Row& row) { return screens.find(row.at(2).asString(), kitchen::samePrinterName).has_value(); });
  return groups;
}

Finding printingFinding(const std::vector<kitchen::Printer>& printers, const db::ResultSet& groups) {
  std::string missing;
  for (const auto& row : groups.rows) {
    // Compared as printing compares: upper-cased with Unicode rules, blanks kept.
    const QString wanted = QString::fromStdString(row.at(2).asString()).toUpper();
    bool found = false;
    for (const auto& p : printers) found = found || QString::fromStdString(p.name).toUpper() == wanted;
    if (found) continue;
    const std::string name = row.at(1).asString();
    missing += (missing.empty() ? "" : ", ") + ("group " + row.at(0).asString() + (name.empty() ? "" : " (" + name + ")") +
                                                " -> " + inQuotes(row.at(2).asString()));
  }
  const std::string listed = listedPrinters(printers);
  if (!missing.empty()) return {"printing", false, listed + "; groups naming a printer CUPS does not list: " + missing};
  return {"printing", true, listed + "; every group's printer is listed"};
}

Finding checkPrinting(const std::filesystem::path& iniFile, bool databaseAnswers) {
  std::vector<kitchen::Printer> printers;
  try {
    printers = kitchen::listPrinters();
  } catch (const std::exception& e) {
    return {"printing", false, std::string(kCupsUnreachable) + oneLine(e.what())};
  }
  const std::string listed = listedPrinters(printers);
  if (db::readDatabaseSettings(iniFile).database.empty()) return {"printing", true, listed + "; no database configured"};
  if (!databaseAnswers) return {"printing", true, listed + "; the groups' printers are not checked without the database"};
  db::ResultSet groups;
  try {
    auto conn = connectionFor(iniFile);
    groups = groupPrinters(conn, iniFile);
    conn.close();
  } catch (const std::exception& e) {
    return {"printing", false, listed + "; the groups' printers could not be read: " + oneLine(e.what())};
  }
  return printingFinding(printers, groups);
}

Finding checkScreens(const std::filesystem::path& iniFile, std::chrono::milliseconds cupsLimit) {
  const auto settings = screens::readScreenSettings(IniFile(iniFile));
  if (settings.screens.empty()) return {"screens", true, "no kitchen screen configured ([TELAS])"};
  std::vector<kitchen::Printer> printers;
  std::string cupsFailure;
  bool needCups = false;
  for (const auto& sc : settings.screens) needCups = needCups || !sc.queue.empty();
  if (needCups) try {
      printers = kitchen::listPrinters(cupsLimit);
    } catch (const std::exception& e) {
      cupsFailure = oneLine(e.what());
    }
  bool ok = true;
  std::string text;
  for (const auto& sc : settings.screens) {
    text += (text.empty() ? "" : ", ") + inQuotes(sc.name) + " at " + screens::screenPagePath(sc.name);
    if (sc.queue.empty()) continue;
    bool listed = false;
    for (const auto& p : printers) listed = listed || kitchen::samePrinterName(p.name, sc.queue);
    ok = ok && listed;
    text += std::string(" with tickets on ") + inQuotes(sc.queue) +
            (listed ? "" : cupsFailure.empty() ? " (CUPS does not list it)" : " (CUPS cannot be reached: " + cupsFailure + ")");
  }
  return {"screens", ok, text + "; late after " + std::to_string(settings.alertMinutes) + " min"};
}

Finding checkOrderRecord(const std::filesystem::path& iniFile, bool databaseAnswers, bool create) {
  const int days = orders::readRepeatDays(IniFile(iniFile));
  if (days <= 0 || !databaseAnswers) {
    orders::RecordTableState unasked;
    unasked.usable = true;
    const std::string text = orders::describeRecordTable(unasked, days);
    return {"orders", true, days <= 0 ? text : text + "; not checked without the database"};
  }
  try {
    auto conn = connectionFor(iniFile);
    conn.open();
    const auto state = create ? orders::prepareRecordTable(conn) : orders::probeRecordTable(conn);
    conn.close();
    return {"orders", state.usable, orders::describeRecordTable(state, days)};
  } catch (const std::exception& e) {
    return {"orders", false, "the record of stored orders could not be checked: " + oneLine(e.what())};
  }
}

std::vector<Finding> checkFolders(const std::filesystem::path& iniFile) {
  std::vector<Finding> out{folderWritable("log", defaultErrorLog().folder())};
  const auto print = kitchen::readPrintSettings(IniFile(iniFile));
  if (!print.pastaCopias.empty()) out.push_back(folderWritable("copies", print.pastaCopias));
  return out;
}

// One finding per thermal printer behind a raw queue (socket://host:port): what it
// says when asked for its status. Nothing when CUPS cannot be reached (printing says so).
std::vector<Finding> checkThermalPrinters(const std::filesystem::path& iniFile) {
  std::vector<Finding> out;
  try {
    const auto settings = kitchen::readStatusSettings(IniFile(iniFile));
    for (const auto& st : kitchen::rawPrinterStates(kitchen::listPrinters(), settings))
      out.push_back({"printer", st.ready, st.line()});
  } catch (const std::exception&) {
  }
  return out;
}

std::vector<Finding> selfCheck(const std::filesystem::path& iniFile, bool askPrinters, bool createTables) {
  auto out = checkConfiguration(iniFile);
  out.push_back(checkDatabase(iniFile));
  const bool databaseAnswers = out.back().ok;
  out.push_back(checkPrinting(iniFile, databaseAnswers));
  out.push_back(checkScreens(iniFile));
  if (!db::readDatabaseSettings(iniFile).database.empty())
    out.push_back(checkOrderRecord(iniFile, databaseAnswers, createTables));
  if (askPrinters)
    for (auto& f : checkThermalPrinters(iniFile)) out.push_back(std::move(f));
  for (auto& f : checkFolders(iniFile)) out.push_back(std::move(f));
  return out;
}

// One line whatever the texts of the database hold.
std::string findingLine(const Finding& f) { return (f.ok ? "ok   " : "FAIL ") + f.area + ": " + escapeControls(f.text); }

}  // namespace duna
