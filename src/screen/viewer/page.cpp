#include "screen/viewer/page.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <kainjow/mustache.hpp>

#include "screen/viewer/assets.h"

namespace qel::screen {
namespace {

Result<std::unique_ptr<kainjow::mustache::mustache>> parsePage(std::string_view text) {
  std::unique_ptr<kainjow::mustache::mustache> t;
  try {
    t = std::make_unique<kainjow::mustache::mustache>(std::string(text));
  } catch (const std::exception& e) {
    // The parser runs past the end of some unclosed tags.
    return Unexpected(Error(std::string("viewer page template: ") + e.what()));
  }
  if (!t->is_valid()) return Unexpected(Error("viewer page template: " + t->error_message()));
  return t;
}

// The built-in page, parsed once, when the first viewer starts (the page's text is made by
// another unit's start-up, so it is not parsed during the program's own); a template that does
// not parse is a fault of the build and stops the program there.
struct parsedPage {
  std::mutex mu;  // rendering keeps state in the template
  std::unique_ptr<kainjow::mustache::mustache> tmpl;
  parsedPage() {
    auto t = parsePage(assets::viewer_html);
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().Message().c_str());
      std::abort();
    }
    tmpl = std::move(*t);
  }
};

parsedPage& thePage() {
  static auto* p = new parsedPage;  // never destroyed: pages are served until the process ends
  return *p;
}

}  // namespace

std::string_view ViewerScript() {
  static const std::string script =
      std::string(assets::viewer_logic_js) + "\n" + std::string(assets::viewer_js);
  return script;
}

void PrepareViewerPage() {
  (void)thePage();
}

Error CheckPageTemplate(std::string_view text) {
  auto t = parsePage(text);
  return t ? Error{} : t.error();
}

std::string RenderViewerPage(std::string_view title, int port, std::string_view version) {
  kainjow::mustache::data d;
  d.set("Title", std::string(title));
  d.set("Port", std::to_string(port));
  // An empty label is no label: the template shows the version only when it is set.
  if (!version.empty()) d.set("Version", std::string(version));
  d.set("JS", std::string(ViewerScript()));
  d.set("CSS", std::string(assets::viewer_css));
  parsedPage& p = thePage();
  std::lock_guard lk(p.mu);
  return p.tmpl->render(d);
}

}  // namespace qel::screen
