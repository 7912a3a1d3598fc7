// Process-level facilities of the entry: the crash output, the interrupt and termination
// signals, and the computer's name.
#pragma once
#include <string>
#include "base/context.h"

namespace qel::agent2 {

// Makes fd the crash output: a fatal signal or an unhandled exception writes its report (with a
// stack trace) there as well as to standard error. fd stays open for the life of the process.
void setCrashOutput(int fd);

// A context that ends on an interrupt (signal 2) or termination (signal 15), whichever thread
// the signal reaches. One context for the process: every call returns it.
Context signalContext();

std::string computerName();

// Writes to a closed pipe fail with an error instead of ending the process.
void ignoreBrokenPipe();

}  // namespace qel::agent2
