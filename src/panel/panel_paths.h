#pragma once
#include <memory>

#include "base/web_files.h"
#include "panel/panel_data.h"
#include "panel/panel_feed.h"
#include "service/path_handler.h"

namespace duna::panel {

// The manager's page, GET (or HEAD) only:
//   GET /painel/                          the page
//   GET /painel/painel.css, painel.js     its style and script (files of src/panel/web/)
//   GET /painel/dados/?de=...&ate=...     JSON: every figure the page draws (see panelJson)
//   GET /painel/eventos/                  its live feed (server-sent events)
// Behind the server's credentials like every path; nothing there changes state.
class PanelPaths : public PathHandler {
 public:
  PanelPaths(PanelSources sources, std::shared_ptr<PanelFeed> feed)
      : sources_(std::move(sources)), feed_(std::move(feed)) {}
  std::optional<Router::Started> answer(const HttpRequest& request, std::string_view path) const override;
  std::optional<bool> changesState(std::string_view path) const override;

  static constexpr std::string_view kPrefix = "/painel/";

 private:
  PanelSources sources_;
  std::shared_ptr<PanelFeed> feed_;
};

// A file of the page at "/painel/<path>" ("" for the page itself); nullptr when there is none.
const WebFile* panelFile(std::string_view path);

}  // namespace duna::panel
