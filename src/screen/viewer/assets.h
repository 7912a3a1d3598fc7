// The page assets built into the program (generated from screen/viewer/assets/).
#pragma once

#include <string_view>

namespace qel::screen::assets {

extern const std::string_view viewer_html;
extern const std::string_view viewer_css;
extern const std::string_view viewer_js;
extern const std::string_view viewer_logic_js;

}  // namespace qel::screen::assets
