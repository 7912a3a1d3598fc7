// Scriptable displays for tests: the monitor list, a table of display modes with the mode in
// force, and what a mode change answers; changes are logged and, when they succeed, become the
// mode in force.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/displays.h"

namespace qel::platform {

class FakeDisplays final : public Displays {
 public:
  std::mutex mu;
  std::vector<Rect> monitors = {{0, 0, 1920, 1080}};
  std::vector<DisplayMode> modes;      // EnumMode 0, 1, ...
  std::optional<DisplayMode> current;  // EnumMode(kEnumCurrentSettings)
  std::int32_t change_result = kDispChangeSuccessful;
  Error change_error;  // reported with a failing result
  // Observations.
  std::vector<std::pair<DisplayMode, std::uint32_t>> changes;  // every ChangeMode
  int dpi_calls = 0;

  // A mode record as EnumDisplaySettingsW fills it.
  static DisplayMode Mode(std::uint32_t w, std::uint32_t h, std::uint32_t bpp = 32,
                          std::uint32_t hz = 60);

  Error SetPerMonitorDpiAware() override;
  std::vector<Rect> Monitors() override;
  std::optional<DisplayMode> EnumMode(int index) override;
  std::pair<std::int32_t, Error> ChangeMode(const DisplayMode& mode, std::uint32_t flags) override;
};

}  // namespace qel::platform
