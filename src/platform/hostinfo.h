// The path-name forms of the file system (Windows: GetLongPathNameW, GetShortPathNameW).
//
// Linux: paths have one form only, so the long form is the path itself and there is no 8.3 short
// form.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace qel::platform {

// The long form of an existing path; an error when the conversion fails.
Result<std::filesystem::path> LongPathName(const std::filesystem::path& path);
// The 8.3 short form of an existing path; an error when there is none.
Result<std::filesystem::path> ShortPathName(const std::filesystem::path& path);

}  // namespace qel::platform
