#include "platform/fake/fake_displays.h"

namespace qel::platform {

DisplayMode FakeDisplays::Mode(std::uint32_t w, std::uint32_t h, std::uint32_t bpp,
                               std::uint32_t hz) {
  DisplayMode m;
  m.fields = kDmBitsPerPel | kDmPelsWidth | kDmPelsHeight | kDmDisplayFrequency;
  m.bits_per_pixel = bpp;
  m.width = w;
  m.height = h;
  m.frequency = hz;
  return m;
}

Error FakeDisplays::SetPerMonitorDpiAware() {
  std::lock_guard lk(mu);
  ++dpi_calls;
  return {};
}

std::vector<Rect> FakeDisplays::Monitors() {
  std::lock_guard lk(mu);
  return monitors;
}

std::optional<DisplayMode> FakeDisplays::EnumMode(int index) {
  std::lock_guard lk(mu);
  if (index == kEnumCurrentSettings) return current;
  if (index < 0 || index >= static_cast<int>(modes.size())) return std::nullopt;
  return modes[index];
}

std::pair<std::int32_t, Error> FakeDisplays::ChangeMode(const DisplayMode& mode,
                                                        std::uint32_t flags) {
  std::lock_guard lk(mu);
  changes.emplace_back(mode, flags);
  if (change_result != kDispChangeSuccessful) return {change_result, change_error};
  current = mode;
  return {kDispChangeSuccessful, Error()};
}

}  // namespace qel::platform
