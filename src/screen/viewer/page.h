// The viewer page: its HTML template with styles, and the page script, built into the program.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qel::screen {

// The page for a title, the listener's port and a build label (empty: none shown). The title
// and the label are escaped for HTML; the script is inserted as it is.
std::string RenderViewerPage(std::string_view title, int port, std::string_view version);

// Parses the built-in page once (later calls do nothing); a template that does not parse stops
// the program. Local viewers call it as they start.
void PrepareViewerPage();

// Whether a page template parses.
Error CheckPageTemplate(std::string_view text);

// The page script (the logic module followed by the page code).
std::string_view ViewerScript();

}  // namespace qel::screen
