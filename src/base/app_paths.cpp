/*
 * Locates the running program through /proc/self/exe and derives its folder and .ini path from
 * that; if the link can't be read, a fixed name in the current directory stands in.
 */
#include "base/app_paths.h"

#include <system_error>

namespace duna {

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path() / "srvdunapedido";
  return p;
}

std::filesystem::path executableDir() { return executablePath().parent_path(); }

std::filesystem::path iniPath() {
  auto p = executablePath();
  p.replace_extension(".ini");
  return p;
}

}  // namespace duna
