// The integration grants the server gave this process and the integration calls it runs.
#pragma once

#include "agentstatus/report.h"

namespace qel::agent2 {

// Stores (enabled with a base address) or removes the grant of the config's kind; a config
// without a kind changes nothing.
void applyIntegrationConfig(const agentstatus::Report& cfg);
// The integration_result of one integration_call.
agentstatus::Report runIntegrationCall(const agentstatus::Report& call);
// Forgets every grant (tests).
void clearIntegrationGrants();

}  // namespace qel::agent2
