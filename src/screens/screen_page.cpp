/*
 * Fills the built-in page templates with the values of one request: the file is looked up among
 * the embedded ones and withPageData joins it with a JSON object. An unknown screen gets the same
 * template as a configured one, told apart by `configurada` being false.
 */
#include "screens/screen_page.h"

#include <boost/json.hpp>

#include "base/url_coding.h"

namespace duna::screens {

std::span<const WebFile> screenWebFiles();  // generated from src/screens/web/

namespace {

std::string page(std::string_view file, const boost::json::object& data) {
  const WebFile* f = findWebFile(screenWebFiles(), file);
  // A name that is not among the embedded files gives an empty template instead of a null
  // dereference.
  return withPageData(f ? f->data : std::string_view(), data);
}

}  // namespace

std::string screenPage(std::string_view screen, const ScreenView& view) {
  return page("screen.html", {{"tela", screen},
                              {"aviso_minutos", view.warnMinutes},
                              {"alerta_minutos", view.alertMinutes},
                              {"expo", view.expo}});
}

std::string screenIndexPage(const std::vector<Screen>& screens) {
  boost::json::array names;
  for (const Screen& s : screens) names.emplace_back(s.name);
  return page("index.html", {{"telas", std::move(names)}});
}

std::string screenPagePath(std::string_view screen) { return "/telas/" + percentEncode(screen) + "/"; }

std::string unknownScreenPage(std::string_view name) {
  return page("screen.html", {{"tela", name}, {"configurada", false}});
}

const WebFile* screenPageFile(std::string_view path) {
  // The pages themselves are served with their values, at their own paths.
  if (path.ends_with(".html")) return nullptr;
  return findWebFile(screenWebFiles(), path);
}

}  // namespace duna::screens
