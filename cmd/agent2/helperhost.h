// The program's side of the helper modes: the screen host set up for a session helper and for
// the screen helper of a session.
#pragma once

#include "agent2/helper/helper.h"

namespace qel::agent2 {

HelperHosting ProgramHelperHosting();

}  // namespace qel::agent2
