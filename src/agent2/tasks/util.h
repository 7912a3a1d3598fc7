// Small helpers of the agent program.
#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace qel::agent2 {

std::string trimTrailingSlashes(std::string_view s);
// A caught fault as text, for the "recover" key of a task's fault line.
std::string faultText(std::exception_ptr e);

}  // namespace qel::agent2
