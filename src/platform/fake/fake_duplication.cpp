#include "platform/fake/fake_duplication.h"

#include "platform/gdi.h"

#include <cstring>

namespace qel::platform {

namespace {

class FakeOutput final : public OutputDuplication {
 public:
  FakeOutput(std::shared_ptr<FakeDuplication::State> s, unsigned index)
      : s_(std::move(s)), index_(index) {}
  ~FakeOutput() override {
    std::lock_guard lk(s_->mu);
    --s_->duplications_alive;
  }

  Result<Rect> DesktopBounds() override {
    std::lock_guard lk(s_->mu);
    if (auto it = s_->bounds_errors.find(index_); it != s_->bounds_errors.end() && it->second) {
      return Unexpected(it->second);
    }
    return s_->outputs.at(index_);
  }

  void SetPointerDrawing(bool on) override {
    std::lock_guard lk(s_->mu);
    s_->pointer_drawing = on;
  }

  Result<FrameInfo> CopyFrame(std::chrono::milliseconds wait, const PixelTarget& out) override {
    std::lock_guard lk(s_->mu);
    auto info = takeLocked(wait);
    if (!info) return info;
    copyLocked({Rect{0, 0, out.width, out.height}}, out);
    return info;
  }

  Result<FrameInfo> AcquireFrame(std::chrono::milliseconds wait) override {
    std::lock_guard lk(s_->mu);
    if (!s_->rects) return Unexpected(ErrRectsUnavailable);
    return takeLocked(wait);
  }

  Error CopyRects(const std::vector<Rect>& rects, const PixelTarget& out) override {
    std::lock_guard lk(s_->mu);
    if (!s_->rects) return ErrRectsUnavailable;
    Rect b = s_->outputs.at(index_);
    if (out.width != b.Width() || out.height != b.Height())
      return DuplicationError("CopySubresourceRegion", kEInvalidArg);
    s_->copied.insert(s_->copied.end(), rects.begin(), rects.end());
    if (s_->before_copy) s_->before_copy(out);
    copyLocked(rects, out);
    return {};
  }

  Result<LentFrame> LendFrame(std::chrono::milliseconds wait) override {
    Rect b;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->lend) return Unexpected(ErrLendUnavailable);
      b = s_->outputs[index_];
    }
    auto mem = std::make_shared<std::vector<std::uint8_t>>(std::size_t(b.Width()) * b.Height() * 4);
    PixelTarget t{mem->data(), b.Width() * 4, b.Width(), b.Height()};
    auto info = CopyFrame(wait, t);
    if (!info) return Unexpected(info.error());
    for (std::size_t i = 0; i < mem->size(); i += 4) {
      std::swap((*mem)[i], (*mem)[i + 2]);
      (*mem)[i + 3] = 0x5A;
    }
    std::lock_guard lk(s_->mu);
    ++s_->lent;
    return LentFrame{std::move(*info),
                     {mem->data(), t.stride, t.width, t.height, mem->size(), mem}};
  }

 private:
  // Takes the next frame (mu held): paints it over the output's picture.
  Result<FrameInfo> takeLocked(std::chrono::milliseconds wait) {
    s_->waits.push_back(wait);
    if (s_->frames.empty()) return Unexpected(ErrNoNewFrame);
    FakeDuplication::Frame f = s_->frames.front();
    s_->frames.pop_front();
    if (s_->on_take) s_->on_take();
    if (f.err) return Unexpected(f.err);
    Rect b = s_->outputs.at(index_);
    Rect all{0, 0, b.Width(), b.Height()};
    screen_.resize(std::size_t(all.right) * all.bottom * 4);
    FrameInfo info{f.dirty.empty() ? std::vector<Rect>{all} : f.dirty};
    for (const Rect& d : info.dirty) {
      Rect c = d.Intersect(all);
      for (int y = c.top; y < c.bottom; ++y)
        for (int x = c.left; x < c.right; ++x) {
          std::uint8_t* p = &screen_[(std::size_t(y) * all.right + x) * 4];
          p[0] = f.r;
          p[1] = f.g;
          p[2] = f.b;
          p[3] = f.a;
        }
    }
    return info;
  }

  // Copies rectangles of the output's picture into out (mu held).
  void copyLocked(const std::vector<Rect>& rects, const PixelTarget& out) {
    Rect b = s_->outputs.at(index_);
    int w = b.Width();
    screen_.resize(std::size_t(w) * b.Height() * 4);
    Rect all = Rect{0, 0, w, b.Height()}.Intersect(Rect{0, 0, out.width, out.height});
    for (const Rect& r : rects) {
      Rect c = r.Intersect(all);
      for (int y = c.top; y < c.bottom; ++y)
        std::memcpy(out.Row(y) + std::ptrdiff_t(c.left) * 4,
                    &screen_[(std::size_t(y) * w + c.left) * 4], std::size_t(c.Width()) * 4);
    }
  }

  std::shared_ptr<FakeDuplication::State> s_;
  unsigned index_;
  std::vector<std::uint8_t> screen_;  // the output's picture, RGBA
};

class FakeDevice final : public DuplicationDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeDuplication::State> s) : s_(std::move(s)) {}
  ~FakeDevice() override {
    std::lock_guard lk(s_->mu);
    --s_->devices_alive;
  }

  Result<std::unique_ptr<OutputDuplication>> DuplicateOutput(unsigned index) override {
    std::lock_guard lk(s_->mu);
    s_->duplicated.push_back(index);
    if (auto it = s_->duplicate_errors.find(index);
        it != s_->duplicate_errors.end() && it->second) {
      return Unexpected(it->second);
    }
    if (index >= s_->outputs.size()) {
      return Unexpected(DuplicationError("EnumOutputs", kDxgiErrorNotFound));
    }
    ++s_->duplications_created;
    ++s_->duplications_alive;
    return std::unique_ptr<OutputDuplication>(std::make_unique<FakeOutput>(s_, index));
  }

 private:
  std::shared_ptr<FakeDuplication::State> s_;
};

}  // namespace

void FakeDuplication::PushFrame(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::lock_guard lk(state_->mu);
  state_->frames.push_back({Error(), r, g, b, 255});
}

void FakeDuplication::PushChange(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                 std::vector<Rect> dirty) {
  std::lock_guard lk(state_->mu);
  state_->frames.push_back({Error(), r, g, b, 255, std::move(dirty)});
}

void FakeDuplication::PushError(Error err) {
  std::lock_guard lk(state_->mu);
  state_->frames.push_back({std::move(err)});
}

Result<std::unique_ptr<DuplicationDevice>> FakeDuplication::CreateDevice() {
  std::lock_guard lk(state_->mu);
  if (state_->create_error) return Unexpected(state_->create_error);
  ++state_->devices_created;
  ++state_->devices_alive;
  return std::unique_ptr<DuplicationDevice>(std::make_unique<FakeDevice>(state_));
}

}  // namespace qel::platform
