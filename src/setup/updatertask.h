// The scheduled task that runs the agent's updater as SYSTEM at every start of the computer.
#pragma once

#include <string>

#include "base/error.h"

namespace qel::setup {

// Creates the task (replacing one of its name) for InstallDir\qel-updater.exe --apply, after
// giving the Users group modify rights on the update folder; then lets users run the task.
Error InstallUpdaterTask();
// Deletes the task; a task that is not there is no error.
Error RemoveUpdaterTask();
// Read and execute rights on the task's definition file for Users and Authenticated Users.
Error GrantUpdaterTaskRunAccess();
std::string updaterTaskName();

}  // namespace qel::setup
