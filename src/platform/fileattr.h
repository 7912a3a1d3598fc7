// File attributes (GetFileAttributesW).
//
// Windows: FILE_ATTRIBUTE_HIDDEN of the file or folder. Linux has no hidden attribute; the
// convention that stands for it is a name beginning with a dot.
#pragma once

#include <filesystem>

namespace qel::platform {

// Whether path names an existing file or folder whose hidden attribute is set.
bool IsHiddenPath(const std::filesystem::path& path);

}  // namespace qel::platform
