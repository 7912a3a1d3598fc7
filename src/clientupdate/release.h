// Release versions of the UI package and the host agent ("2026.10.08-q2"): their form, their
// order, and release-version.txt beside an installed program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::clientupdate {

struct Release {
  std::string date;  // "2026.10.08": ten characters, digit groups separated by dots
  std::uint64_t counter = 0;
};

// The parts of a release version (the counter with or without its leading "q"), or nullopt.
std::optional<Release> parseRelease(std::string_view text);

// Whether release version a is newer than b (both trimmed): a blank a never is; equal texts are
// not; a blank b, or an unparsable b under a parsable a, is older; an unparsable a never is; then
// the counters decide within one date, else the dates as text.
bool Newer(std::string_view a, std::string_view b);

// The trimmed content of release-version.txt in the folder of program; "" when missing.
std::string readLocalVersion(const std::filesystem::path& program);

}  // namespace qel::clientupdate
