// The one-shot access window: a small fixed-size window painted by the program itself that shows
// the code and password in large spaced digits, a status line that follows the control
// connection, and the button that ends the access. Closing it in any way ends the access.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent2/oneshot/oneshot.h"
#include "base/io.h"
#include "platform/window.h"

namespace qel::agent2 {

// Fixed values of the window.
inline constexpr int kShotClientW = 420;
inline constexpr int kShotClientH = 430;
inline constexpr int kShotIDClose = 101;
inline constexpr int kShotWMStatus = 1;  // WM_APP + 1
inline constexpr int kShotWMEnd = 2;     // WM_APP + 2: closes the window as its close box does
inline constexpr int kShotLogoN = 40;
inline constexpr const char* kShotTitle = "QEL.GATEWAY 2.0";
inline constexpr const char* kShotClass = "QELOneshotWindow";

// The palette.
inline constexpr platform::RGB kShotColWhite{0xFF, 0xFF, 0xFF};
inline constexpr platform::RGB kShotColInk{0x1E, 0x29, 0x3B};
inline constexpr platform::RGB kShotColMuted{0x64, 0x74, 0x8B};
inline constexpr platform::RGB kShotColInput{0xCB, 0xD5, 0xE1};
inline constexpr platform::RGB kShotColLine{0xE2, 0xE8, 0xF0};
inline constexpr platform::RGB kShotColStatus{0xF1, 0xF5, 0xF9};
inline constexpr platform::RGB kShotColOnline{0x16, 0xA3, 0x4A};
inline constexpr platform::RGB kShotColWait{0xCA, 0x8A, 0x04};
inline constexpr platform::RGB kShotColLogo{37, 99, 235};

// Only the ASCII digits of text, a space before each one whose count of earlier digits is a
// positive multiple of group; group ≤ 0 or a text without digits gives text unchanged.
std::string spacedDigits(std::string_view text, int group);

// The window's outer rectangle: centred in the work area (the whole primary screen from (0, 0)
// when the work area is empty), never left of its left edge or above its top edge.
platform::Rect shotWindowRect(const platform::Rect& work_area, const platform::Rect& screen,
                              int outer_w, int outer_h);

// An RGBA picture, rows top to bottom.
struct ShotImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint8_t* At(int x, int y) { return rgba.data() + (std::size_t(y) * width + x) * 4; }
  const std::uint8_t* At(int x, int y) const {
    return rgba.data() + (std::size_t(y) * width + x) * 4;
  }
};
// The box of every pixel with alpha ≥ 32 that is not near black; the whole image without one.
platform::Rect shotContentBounds(const ShotImage& img);
// Resized by area averaging (each target pixel the covered source pixels weighted by the
// covered part of their area, per channel, rounded); the aspect ratio is not kept.
ShotImage shotScaleBox(const ShotImage& img, int width, int height);
// The logo of an embedded PNG: 40 × 40 pixels of blue, green, red, 255, rows top to bottom;
// nullopt when the PNG does not decode.
std::optional<Bytes> loadOneshotLogo(ByteView png);

// Replaces the status text and, when the window exists, asks it to repaint; any thread.
void setOneshotStatus(std::string text);
// The status text, none until first set.
std::optional<std::string> oneshotStatus();
void clearOneshotStatus();

// Paints the window's client area as the window procedure does.
void shotPaintWindow(platform::Canvas& c, const platform::Rect& client);
// Draws the close button into its item rectangle.
void shotDrawClose(platform::Canvas& c, const platform::Rect& item, bool pressed);

// Creates and shows the window with the credentials, runs its message loop until the window is
// destroyed; the close action runs at most once, when the window is closed in any way. The end
// of stop closes the window as its close box does.
void runOneshotWindow(platform::WindowSystem& ws, const OneshotCreds& creds,
                      std::function<void()> close_action, const Context& stop = Context());

// A message box without owner titled "QEL.GATEWAY 2.0", information icon, OK; waits for it.
void oneshotAlert(platform::WindowSystem& ws, const std::string& text);

// The window mode on the window system ws; returns when the window has closed (the program then
// exits with 0).
int runOneshot(platform::WindowSystem& ws, const std::string& server_flag, bool allow_insecure,
               const OneshotRun& run = {});

// The embedded brand picture and program icon.
ByteView shotBrandPNG();
ByteView shotBrandICO();

}  // namespace qel::agent2
