#include "platform/fake/fake_wgc.h"

namespace qel::platform {
namespace {

class FakeDevice final : public CaptureDevice {};

class FakeItem final : public CaptureItem {
 public:
  FakeItem(WindowHandle w, int width, int height) : window(w), w_(width), h_(height) {}
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  WindowHandle window;

 private:
  int w_, h_;
};

class FakeSession final : public CaptureSession {
 public:
  FakeSession(FakeGraphicsCapture& rt, WindowHandle w, int width, int height)
      : rt_(rt), window_(w), w_(width), h_(height) {}
  ~FakeSession() override { Close(); }

  Error DisableBorder() override {
    std::lock_guard lk(rt_.mu);
    ++rt_.borders_disabled;
    return {};
  }

  Result<std::optional<CaptureTexture>> TryGetNextFrame() override {
    std::lock_guard lk(rt_.mu);
    ++rt_.frames_taken;
    FakeGraphicsCapture::Frame f;
    auto it = rt_.windows.find(window_);
    if (it != rt_.windows.end() && !it->second.frames.empty()) {
      f = it->second.frames.front();
      it->second.frames.pop_front();
    }
    if (f.err) return Unexpected(f.err);
    if (f.none) return std::optional<CaptureTexture>();
    CaptureTexture t;
    t.width = f.width ? f.width : w_;
    t.height = f.height ? f.height : h_;
    t.pitch = t.width * 4;
    // Only small textures get pixels; a huge one is refused by its size before any is read.
    if (t.width <= 16000 && t.height <= 16000) {
      t.bgra.resize(std::size_t(t.pitch) * t.height);
      for (std::size_t i = 0; i < t.bgra.size(); i += 4) {
        t.bgra[i] = f.b;
        t.bgra[i + 1] = f.g;
        t.bgra[i + 2] = f.r;
        t.bgra[i + 3] = 255;
      }
    }
    return std::optional<CaptureTexture>(std::move(t));
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lk(rt_.mu);
    ++rt_.sessions_closed;
  }

 private:
  FakeGraphicsCapture& rt_;
  WindowHandle window_;
  int w_, h_;
  bool closed_ = false;
};

}  // namespace

void FakeGraphicsCapture::PushFrame(WindowHandle w, Frame f) {
  std::lock_guard lk(mu);
  windows[w].frames.push_back(f);
}

bool FakeGraphicsCapture::IsWindow(WindowHandle window) {
  std::lock_guard lk(mu);
  return windows.count(window) > 0;
}

Result<std::pair<int, int>> FakeGraphicsCapture::WindowCaptureSize(WindowHandle window) {
  std::lock_guard lk(mu);
  auto it = windows.find(window);
  if (it == windows.end()) return Unexpected(Error("GetWindowRect failed"));
  return std::pair{it->second.width, it->second.height};
}

Error FakeGraphicsCapture::RoInitialize() {
  std::lock_guard lk(mu);
  ++ro_inits;
  return ro_init_error;
}

Result<bool> FakeGraphicsCapture::IsSupported() {
  std::lock_guard lk(mu);
  if (supported_error) return Unexpected(*supported_error);
  return supported;
}

Result<std::shared_ptr<CaptureDevice>> FakeGraphicsCapture::NewDeviceBGRA() {
  std::lock_guard lk(mu);
  if (device_error) return Unexpected(device_error);
  ++devices;
  return std::shared_ptr<CaptureDevice>(std::make_shared<FakeDevice>());
}

Result<std::shared_ptr<CaptureDevice>> FakeGraphicsCapture::WrapDirect3DDevice(CaptureDevice&) {
  std::lock_guard lk(mu);
  if (wrap_error) return Unexpected(wrap_error);
  return std::shared_ptr<CaptureDevice>(std::make_shared<FakeDevice>());
}

Result<std::unique_ptr<CaptureItem>> FakeGraphicsCapture::CreateItemForWindow(WindowHandle window) {
  std::lock_guard lk(mu);
  if (item_error) return Unexpected(item_error);
  auto it = windows.find(window);
  if (it == windows.end()) return Unexpected(Error("WGC CreateForWindow: 0x80070578"));
  ++items;
  auto [w, h] = item_size ? *item_size : std::pair{it->second.width, it->second.height};
  return std::unique_ptr<CaptureItem>(std::make_unique<FakeItem>(window, w, h));
}

Result<std::unique_ptr<CaptureSession>> FakeGraphicsCapture::StartSession(CaptureDevice&,
                                                                          CaptureItem& item,
                                                                          int width, int height) {
  std::lock_guard lk(mu);
  if (start_error) return Unexpected(start_error);
  ++sessions_started;
  auto* fi = dynamic_cast<FakeItem*>(&item);
  return std::unique_ptr<CaptureSession>(
      std::make_unique<FakeSession>(*this, fi ? fi->window : 0, width, height));
}

}  // namespace qel::platform
