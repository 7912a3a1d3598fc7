#include "screen/capture/displays.h"

#include <cstdlib>
#include <limits>

namespace qel::screen {

namespace {

constexpr std::uint32_t kModeFields = platform::kDmBitsPerPel | platform::kDmPelsWidth |
                                      platform::kDmPelsHeight | platform::kDmDisplayFrequency;

}  // namespace

std::vector<DisplayInfo> listDisplays(int selected, platform::Displays& displays) {
  // Best effort: without it the monitors read in the system DPI.
  (void)displays.SetPerMonitorDpiAware();
  std::vector<DisplayInfo> out;
  auto monitors = displays.Monitors();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    DisplayInfo d;
    d.Index = static_cast<int>(i);
    d.X = m.left;
    d.Y = m.top;
    d.Width = m.Width();
    d.Height = m.Height();
    d.DPI = 96;
    d.Primary = i == 0;
    d.Selected = static_cast<int>(i) == selected;
    out.push_back(d);
  }
  return out;
}

Result<Rect> displayBounds(int index, platform::Displays& displays) {
  auto monitors = displays.Monitors();
  if (monitors.empty()) return Unexpected(Error("no displays"));
  if (index < 0 || index >= static_cast<int>(monitors.size())) index = 0;
  const auto& m = monitors[index];
  return Rect{m.left, m.top, m.right, m.bottom};
}

bool isRemoteSession(platform::Gdi& gdi) {
  return gdi.SystemMetric(platform::kSmRemoteSession) != 0;
}

Result<platform::DisplayMode> currentDisplayMode(platform::Displays& displays) {
  auto m = displays.EnumMode(platform::kEnumCurrentSettings);
  if (!m) return Unexpected(Error("EnumDisplaySettings current failed"));
  return *m;
}

Result<platform::DisplayMode> findClosestMode(platform::Displays& displays, int width, int height) {
  long long ww = std::max(width, 800), wh = std::max(height, 600);
  std::optional<platform::DisplayMode> best;
  long long best_score = std::numeric_limits<long long>::max();
  for (int i = 0;; ++i) {
    auto m = displays.EnumMode(i);
    if (!m) break;
    if (m->bits_per_pixel < 24) continue;
    long long w = m->width, h = m->height;
    long long score = std::llabs(w - ww) + std::llabs(h - wh);
    if (w < ww || h < wh) score += (ww - w) + (wh - h) + 10000;
    if (score < best_score) {
      best_score = score;
      best = *m;
    }
  }
  if (!best) return Unexpected(Error("no display modes"));
  return *best;
}

Error displaySession::Apply(int width, int height) {
  if (!original) {
    auto cur = currentDisplayMode(displays_);
    if (!cur) return cur.error();
    original = *cur;
  }
  auto mode = findClosestMode(displays_, width, height);
  if (!mode) return mode.error();
  if (mode->width != original->width || mode->height != original->height) {
    platform::DisplayMode m = *mode;
    m.fields |= kModeFields;
    auto [result, err] = displays_.ChangeMode(m, platform::kCdsFullscreen);
    if (result != platform::kDispChangeSuccessful) {
      return Errorf("ChangeDisplaySettings: {} ({})", result, err ? err.Message() : "unknown");
    }
    changed = true;
  } else if (changed) {
    // The viewer now fits the saved mode: put it back rather than keep the earlier switch.
    Restore();
  }
  targetW = static_cast<int>(mode->width);
  targetH = static_cast<int>(mode->height);
  return {};
}

void displaySession::Restore() {
  if (!changed || !original) return;
  platform::DisplayMode m = *original;
  m.fields |= kModeFields;
  displays_.ChangeMode(m, platform::kCdsFullscreen);
  changed = false;
}

}  // namespace qel::screen
