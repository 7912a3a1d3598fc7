// The supervising program of the simulated service manager (services.h), qel-scm-host: one per
// started service.
#pragma once

#include <string_view>

namespace qel::platform {

// The supervising process's id, beside the marker: only its child is the service.
inline constexpr std::string_view kServiceHostVar = "QEL_PLATFORM_SERVICE_HOST";

// The supervising part of the manager for one started service (the body of qel-scm-host).
int RunServiceSupervisor(std::string_view name);

}  // namespace qel::platform
