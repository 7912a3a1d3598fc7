// Helpers of the RDP tests: a bounded wait for a condition and a stand-in Remote Desktop client.
#pragma once

#include <chrono>
#include <string_view>
#include <thread>

#include "base/clock.h"

namespace qel::session {

// Polls f every 10 ms until it holds or limit has passed; its last answer.
template <class F>
bool eventually(F&& f, Duration limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A shell script for mstsc.exe: copies an RDP file it is given to copy-<pid>.rdp, logs
// "<pid> <args>" to runs.log beside itself and runs until exit-<pid> appears (at most 30 s).
inline constexpr std::string_view kStandInClient = R"(#!/bin/sh
d=$(dirname "$0")
[ -f "$1" ] && cp "$1" "$d/copy-$$.rdp"
echo "$$ $*" >> "$d/runs.log"
i=0
while [ ! -f "$d/exit-$$" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
)";

}  // namespace qel::session
