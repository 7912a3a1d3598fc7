#include "screen/viewer/browser_testutil.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "platform/temproot_testutil.h"

namespace qel::screen::testing {

using namespace std::chrono_literals;

namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      auto p = std::filesystem::path(dir) / name;
      if (access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return "";
}

DevTools::~DevTools() {
  if (ws_) (void)ws_->Close();
}

Result<nlohmann::json> DevTools::Call(std::string_view method, nlohmann::json params) {
  int id = ++next_;
  nlohmann::json req = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  std::string text = req.dump();
  if (Error e = ws_->WriteMessage(netutil::MessageType::kText, AsBytes(text)); e) {
    return Unexpected(e);
  }
  (void)ws_->SetReadDeadline(RealClock().Now() + 20s);
  for (;;) {
    auto m = ws_->ReadMessage();
    if (!m) return Unexpected(m.error());
    auto j = nlohmann::json::parse(AsString(m->data), nullptr, false);
    if (!j.is_object() || !j.contains("id") || j["id"] != id) continue;
    if (j.contains("error"))
      return Unexpected(Errorf("devtools {}: {}", method, j["error"].dump()));
    return j.value("result", nlohmann::json::object());
  }
}

Result<std::unique_ptr<DevTools>> DialDevTools(const std::string& url) {
  netutil::Dialer d;
  d.handshake_timeout = 10s;
  auto r = d.Dial(Context(), url);
  if (!r) return Unexpected(r.error());
  return std::make_unique<DevTools>(r->conn);
}

HeadlessBrowser::~HeadlessBrowser() {
  if (proc_) {
    (void)proc_->KillGroup();
    (void)proc_->WaitFor(10s);
  }
  if (!profile_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }
}

std::string HeadlessBrowser::Start(const std::string& chromium, const std::string& url,
                                   const std::string& window_size) {
  profile_ = platform::testing::MakeTempDir();
  platform::ProcessOptions o;
  o.program = chromium;
  o.args = {"--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + (profile_ / "profile").string(),
            "--remote-debugging-port=0",
            "--window-size=" + window_size,
            url};
  o.end_with_owner = true;
  o.std_in = platform::Stdio::Null();
  o.std_out = platform::Stdio::File(profile_ / "chromium.log");
  o.std_err = platform::Stdio::ToStdout();
  auto p = platform::StartProcess(o);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return "";
  proc_ = std::move(*p);
  // The browser writes its DevTools port and path into the profile once it listens.
  std::filesystem::path portFile = profile_ / "profile" / "DevToolsActivePort";
  std::string port;
  for (int i = 0; i < 600 && port.empty(); i++) {
    if (proc_->Exited()) break;
    std::stringstream s(readFile(portFile));
    std::string first, second;
    if (std::getline(s, first) && std::getline(s, second) && !first.empty()) port = first;
    if (port.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(port.empty()) << "the browser did not open DevTools; its log:\n"
                             << readFile(profile_ / "chromium.log");
  if (port.empty()) return "";
  std::string base = "ws://127.0.0.1:" + port;
  std::stringstream s(readFile(portFile));
  std::string first, path;
  std::getline(s, first);
  std::getline(s, path);
  auto browser = DialDevTools(base + path);
  EXPECT_TRUE(browser) << browser.error().Message();
  if (!browser) return "";
  for (int i = 0; i < 200; i++) {
    auto targets = (*browser)->Call("Target.getTargets");
    EXPECT_TRUE(targets) << targets.error().Message();
    if (!targets) return "";
    for (const auto& t : (*targets)["targetInfos"])
      if (t.value("type", "") == "page" && t.value("url", "").rfind(url, 0) == 0)
        return base + "/devtools/page/" + t.value("targetId", "");
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no page target for " << url;
  return "";
}

std::optional<RGBA> DecodePNG(ByteView png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  RGBA out;
  out.w = static_cast<int>(img.width);
  out.h = static_cast<int>(img.height);
  out.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace qel::screen::testing
