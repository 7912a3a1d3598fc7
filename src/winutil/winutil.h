// Helpers for the output of Windows system tools.
#pragma once

#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace qel::winutil {

// Text of a console tool's output: trimmed; valid UTF-8 as it is; otherwise converted from the
// console output code page (else the OEM, else the ANSI code page) unless that is 0 or UTF-8,
// and trimmed again. Bytes that cannot be converted come back as they are (trimmed).
std::string DecodeCmdOutput(std::string_view bytes);

// DecodeCmdOutput with the given code pages instead of the process's.
std::string DecodeCmdOutputWith(std::string_view bytes, const platform::CodePages& pages);

}  // namespace qel::winutil
