// Helpers for the end-to-end tests of this package.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace qel::platform::testing {

// The helper program built beside the test executable (e2e_child.cc).
std::filesystem::path ChildProgram();
// Reads a pipe to its end.
std::string ReadToEnd(const PipeReaderPtr& r);
// Reads one line (without its line feed).
std::string ReadLine(const PipeReaderPtr& r);
// True while the process runs (not ended, not a zombie).
bool Running(pid_t pid);
// Waits up to 5 s until the process is gone (ended; a zombie counts as ended).
bool WaitEnded(pid_t pid);
// Waits up to 5 s until the process has been reaped (no longer in /proc at all).
bool WaitReaped(pid_t pid);

}  // namespace qel::platform::testing
