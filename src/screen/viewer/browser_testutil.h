// Test helper: headless chromium on a page, driven over its DevTools protocol, and the PNG
// screenshots it takes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/io.h"
#include "netutil/websocket.h"
#include "platform/process.h"

namespace qel::screen::testing {

// The chromium program on PATH; empty when none is installed.
std::string FindChromium();

// One DevTools connection: numbered calls, events skipped.
class DevTools {
 public:
  explicit DevTools(netutil::WebSocketPtr ws) : ws_(std::move(ws)) {}
  ~DevTools();
  Result<nlohmann::json> Call(std::string_view method,
                              nlohmann::json params = nlohmann::json::object());

 private:
  netutil::WebSocketPtr ws_;
  int next_ = 0;
};

Result<std::unique_ptr<DevTools>> DialDevTools(const std::string& url);

// Headless chromium with a fresh profile; ends (with its profile) when destroyed.
class HeadlessBrowser {
 public:
  HeadlessBrowser() = default;
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
  // Starts the browser on url and returns the DevTools address of that page; empty (with the
  // test failure added) when it did not come up.
  std::string Start(const std::string& chromium, const std::string& url,
                    const std::string& window_size = "1200,600");

 private:
  platform::ProcessPtr proc_;
  std::filesystem::path profile_;
};

struct RGBA {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;
  std::array<int, 3> At(int x, int y) const {
    const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
    return {p[0], p[1], p[2]};
  }
};
std::optional<RGBA> DecodePNG(ByteView png);

}  // namespace qel::screen::testing
