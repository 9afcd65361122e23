#pragma once
#include <filesystem>
#include <memory>

#include "screens/live_feed.h"
#include "screens/screen_settings.h"
#include "service/path_handler.h"

namespace duna::screens {

// The paths of the kitchen screens, all under /telas/ and ending in "/" (/telas and
// /telas/<Nome> are sent there with a redirect):
//   GET  /telas/                          the configured screens (HTML)
//   GET  /telas/<Nome>/                   the screen's page
//   GET  /telas/<Nome>/eventos/           its live feed (server-sent events)
//   GET  /telas/<Nome>/itens/             JSON: the items not ready
//   POST /telas/<Nome>/itens/<id>/pronto/ an item ready; .../voltar/ not ready again
//   POST /telas/<Nome>/cartoes/<id>/pronto/, .../voltar/   the same for a whole card
//   GET  /telas/<Nome>/recentes/          JSON: the last cards made ready
//   GET  /telas/<arquivo>                 a file the pages load (screen.js, screen.css...)
// The expo (<Nome>=*) answers the same paths for every station's items: its cards are
// requests (an id is a request's number), made ready there means served.
// An unknown screen, item or card is 404. <Nome> is percent-decoded and compared as
// printer names are. The database and configuration work runs on a worker.
class ScreenPaths : public PathHandler {
 public:
  ScreenPaths(std::filesystem::path iniFile, SameName sameName, std::shared_ptr<LiveFeed> feed)
      : iniFile_(std::move(iniFile)), sameName_(std::move(sameName)), feed_(std::move(feed)) {}
  std::optional<Router::Started> answer(const HttpRequest& request, std::string_view path) const override;
  // The marks (.../pronto/, .../voltar/) change state; the pages, feeds and lists do not.
  std::optional<bool> changesState(std::string_view path) const override;

  static constexpr std::string_view kPrefix = "/telas/";
  static constexpr size_t kRecentCards = 8;

 private:
  std::filesystem::path iniFile_;
  SameName sameName_;
  std::shared_ptr<LiveFeed> feed_;
};

}  // namespace duna::screens
