// The one entry point of the UI library `app` (data/app.so beside the runner), resolved by the
// runner with QLibrary. Both sides are built by this project with one compiler, so the host
// record passes C++ pointers; the C linkage only fixes the symbol's name.
#pragma once

class QWidget;

namespace qel::uichannel {

class WindowChannel;    // the window channel `qel/window` (window_channel.h)
class TextureRegistry;  // the video textures of the window (texture.h)

// Raised when the record's layout changes; the runner refuses a library built for another.
inline constexpr int kAppAbi = 1;

// What the runner hands the UI: the content area of its main window, which the UI fills with its
// root widget, and the window's native services. Everything here lives as long as the window.
struct AppHost {
  int abi = kAppAbi;
  QWidget* content = nullptr;
  WindowChannel* channel = nullptr;
  TextureRegistry* textures = nullptr;
};

inline constexpr const char kAppEntrySymbol[] = "qel_app_start";

// The entry's type. Called once on the main thread after the application object and the main
// window exist, with every argument the runner was started with (UTF-8, without the program
// name). It builds the UI under `host->content` and returns at once (0 on success, else a
// non-zero code after which the runner closes); the runner then runs the event loop.
using AppEntry = int (*)(const AppHost* host, int argc, const char* const* argv);

}  // namespace qel::uichannel

// Declared here so the library's definition is checked against the type above.
extern "C" __attribute__((visibility("default"))) int qel_app_start(
    const qel::uichannel::AppHost* host, int argc, const char* const* argv);
