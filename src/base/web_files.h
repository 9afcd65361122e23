#pragma once
#include <span>
#include <string_view>

namespace duna {

// One file of a page built into the program (cmake/embed_web_files.cmake): its path
// relative to the page's folder, its bytes and the Content-Type it is served with.
struct WebFile {
  std::string_view path;
  std::string_view data;
  std::string_view contentType;
};

// The file of `files` at `path`, or nullptr.
inline const WebFile* findWebFile(std::span<const WebFile> files, std::string_view path) {
  for (const WebFile& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace duna
