/*
 * Puts a page's data into its HTML as a JSON script element, in place of the first mark; a page
 * without the mark comes back unchanged.
 */
#include "base/web_files.h"

#include "base/json_writer.h"

namespace duna {

std::string withPageData(std::string_view html, const boost::json::value& data) {
  constexpr std::string_view kMark = "<!--dados-->";
  const size_t at = html.find(kMark);
  if (at == std::string_view::npos) return std::string(html);
  std::string out(html.substr(0, at));
  out += "<script id=\"dados\" type=\"application/json\">";
  // The script form is needed here: a raw '<' in the data could close the element early.
  out += jsonScriptText(data);
  out += "</script>";
  out += html.substr(at + kMark.size());
  return out;
}

}  // namespace duna
