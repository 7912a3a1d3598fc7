// String rules of the shell lists: which start-menu shortcuts may be launched, and the key that
// groups taskbar windows. Paths follow Windows rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::screen {

// True when path, trimmed and cleaned, is a ".lnk" file (any case) inside one of roots.
bool StartPathAllowed(std::string_view path, const std::vector<std::string>& roots);

// The grouping key of a taskbar window: the lower-cased image name without ".exe", or
// "class:" and the lower-cased class for windows of the shared host processes.
std::string TaskbarAppKey(std::string_view image_path, std::string_view window_class);

}  // namespace qel::screen
