// What a build of the system is: its release version (the tree's VERSION file, in the form that
// updates compare) and the commit it was built from.
#pragma once

#include <string>
#include <string_view>

namespace qel::product {

// The release version this build was made as (e.g. "2026.12.16-q1").
std::string_view ReleaseVersion();
// The commit the running program was built from, as its entry recorded it with SetBuildCommit
// ("" when unknown, as in tests).
std::string BuildCommit();
void SetBuildCommit(std::string_view commit);

}  // namespace qel::product
