// A file name that came from another computer, reduced to one plain file name before it names
// anything on this disk.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// The last path element ("\" and "/" both separate), forbidden and control characters as "_",
// trimmed, reserved device names prefixed with "_", "file.bin" for nothing, ".", ".." or a name
// that stays unusable, cut to 180 bytes. The result never leaves the folder it is joined to.
std::string PlainFileName(std::string_view name);

}  // namespace qel
