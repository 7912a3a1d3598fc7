// Small text helpers of the agent program.
#pragma once
#include <string>
#include <string_view>

namespace qel::agent2 {

std::string trimSpace(std::string_view s);
std::string trimTrailingSlashes(std::string_view s);

}  // namespace qel::agent2
