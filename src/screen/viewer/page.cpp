#include "screen/viewer/page.h"

#include <kainjow/mustache.hpp>

#include "screen/viewer/assets.h"

namespace qel::screen {

std::string_view ViewerScript() {
  static const std::string script =
      std::string(assets::viewer_logic_js) + "\n" + std::string(assets::viewer_js);
  return script;
}

std::string RenderViewerPage(std::string_view title, int port, std::string_view version) {
  kainjow::mustache::mustache tmpl{std::string(assets::viewer_html)};
  kainjow::mustache::data d;
  d.set("Title", std::string(title));
  d.set("Port", std::to_string(port));
  // An empty label is no label: the template shows the version only when it is set.
  if (!version.empty()) d.set("Version", std::string(version));
  d.set("JS", std::string(ViewerScript()));
  d.set("CSS", std::string(assets::viewer_css));
  return tmpl.render(d);
}

}  // namespace qel::screen
