// Puts the pages built beside the workbench into its hooks: the files tab, the companion tab and
// its seat test and UI-host role, the invite tab, the agent install and one-shot dialogs.
#pragma once

namespace qel::app {

void installWorkbenchHooks();

}  // namespace qel::app
