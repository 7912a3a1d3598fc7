// The stand-in UI runner. It writes QEL_TEST_UI_RECORD (a JSON object: its arguments, process id
// and working folder), then, when QEL_TEST_UI_LISTEN names an address, starts
// qel-client-engine.exe beside it with "-listen <address>" so that the engine ends with it, and
// waits for the engine.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/programfiles.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using namespace qel;
  nlohmann::json rec{{"args", nlohmann::json::array()},
                     {"pid", platform::CurrentProcessId()},
                     {"dir", fs::current_path().string()}};
  for (int i = 1; i < argc; ++i) rec["args"].push_back(argv[i]);
  auto exe = platform::ExecutablePath();
  auto record = platform::Getenv("QEL_TEST_UI_RECORD");
  if (record && !record->empty()) {
    if (WriteFileAtomic(*record, rec.dump())) return 2;
  }
  auto listen = platform::Getenv("QEL_TEST_UI_LISTEN");
  if (!listen || listen->empty() || !exe) return 0;
  platform::ProcessOptions o;
  o.program = (exe->parent_path() / platform::ProgramFile(platform::kEngineProgram)).string();
  o.args = {"-listen", *listen};
  o.end_with_owner = true;
  auto p = platform::StartProcess(o);
  if (!p) return 3;
  auto st = (*p)->Wait();
  return st ? st->code : 4;
}
