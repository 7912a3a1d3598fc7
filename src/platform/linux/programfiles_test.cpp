#include "platform/programfiles.h"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(ProgramFile, LinuxNamesHaveNoExeSuffix) {
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {kRunnerProgram, "qel_ui"},
      {kEngineProgram, "qel-client-engine"},
      {kOneshotProgram, "qel-oneshot"},
      {"QEL_UI.EXE", "QEL_UI"},
      {"qel_ui", "qel_ui"},
      {".exe", ".exe"},
      {"release-version.txt", "release-version.txt"},
      {"app.exe.bak", "app.exe.bak"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramFile(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace qel::platform
