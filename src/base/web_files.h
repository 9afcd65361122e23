#pragma once
#include <boost/json/fwd.hpp>
#include <span>
#include <string>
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

// The page `html` with its values: the first "<!--dados-->" in it becomes
//   <script id="dados" type="application/json">JSON</script>
// with `data` written by jsonScriptText, so that nothing in a value can end the
// element. The page's script reads it with
// JSON.parse(document.getElementById("dados").textContent). A page without the mark
// is returned as it is.
std::string withPageData(std::string_view html, const boost::json::value& data);

}  // namespace duna
