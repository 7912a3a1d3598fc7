// Process-level facilities: the crash output (SetUnhandledExceptionFilter and the C runtime's
// abort handler), the interrupt and termination signals (SetConsoleCtrlHandler), the computer's
// name (GetComputerNameEx), the system's version (RtlGetVersion) and the crash log file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qel::platform {

// Makes fd the crash output: a fatal signal or an unhandled exception writes its report (with a
// stack trace) there as well as to standard error. fd stays open for the life of the process.
void SetCrashOutput(int fd);

// Opens the crash log for appending (truncated first when it is larger than truncate_above
// bytes), writes first_line to it and makes it the crash output.
Error RouteCrashOutputTo(const std::filesystem::path& path, std::string_view first_line,
                         std::uintmax_t truncate_above);

// A context that ends on an interrupt (signal 2) or termination (signal 15), whichever thread
// the signal reaches. One context for the process: every call returns it.
Context SignalContext();

// The per-user runtime folder that desktop libraries (Qt) expect in XDG_RUNTIME_DIR. When the
// variable is unset, base/runtime-USER (the folder those libraries would fall back to, with a
// warning) is made with mode 0700, or its mode set so, and named in the variable. A folder
// there that is a link or belongs to another user is left alone and the variable stays unset.
// Windows: nothing to do.
Error EnsureUserRuntimeDir(const std::filesystem::path& base = "/tmp");

// The heap settings of a long-running program whose threads mostly wait: at most two
// allocation arenas (glibc gives each thread that allocates one of up to eight per core, and
// each keeps its freed memory). Called first thing in main, before any thread starts.
// Windows: nothing to do (one process heap).
void TuneProcessHeap();

// The computer's name; empty when it cannot be read.
std::string ComputerName();

// The system's version numbers (RtlGetVersion). Linux: the simulated Windows version, read from
// ROOT/.kernel/os-version ("10.0.19045") under the platform root when that file holds one, else
// 10.0.19045.
struct OSVersionInfo {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};
OSVersionInfo OSVersion();

// The calling thread's stack, innermost frame first, one frame a line (CaptureStackBackTrace with
// the module of each address on Windows). Linux: backtrace(3): each frame's module, its symbol
// where the module exports one, and the offset into the module, which addr2line turns into a
// function, file and line.
std::string CurrentStack();

// Writes to a closed pipe fail with an error instead of ending the process.
void IgnoreBrokenPipe();

}  // namespace qel::platform
