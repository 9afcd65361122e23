#pragma once
#include <filesystem>

namespace duna {

// The running executable's full path, its folder, and the configuration file
// beside it (the executable's path with ".ini" as its extension).
std::filesystem::path executablePath();
std::filesystem::path executableDir();
std::filesystem::path iniPath();

}  // namespace duna
