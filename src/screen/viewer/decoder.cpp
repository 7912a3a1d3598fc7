#include "screen/viewer/decoder.h"

#include "screen/h264/decoder.h"

namespace qel::screen {
namespace {

class unavailableDecoder final : public PixelDecoder {
 public:
  std::optional<Bytes> Frame(ByteView) override { return std::nullopt; }
  std::optional<FirstWait> TakeFirstWait() override { return std::nullopt; }
  void Close() override {}
};

class h264PixelDecoder final : public PixelDecoder {
 public:
  explicit h264PixelDecoder(Logger log) : dec_(nullptr, std::move(log)) {}
  std::optional<Bytes> Frame(ByteView payload) override { return dec_.Frame(payload); }
  void GiveBack(Bytes msg) override { dec_.giveBack(std::move(msg)); }
  std::optional<FirstWait> TakeFirstWait() override {
    auto w = dec_.takeFirstWait();
    if (!w) return std::nullopt;
    return FirstWait{w->name, w->waits};
  }
  void Close() override { dec_.Close(); }

 private:
  pixelDecoder dec_;
};

}  // namespace

std::unique_ptr<PixelDecoder> NewH264PixelDecoder(Logger log) {
  return std::make_unique<h264PixelDecoder>(std::move(log));
}

std::unique_ptr<PixelDecoder> NewUnavailableDecoder() {
  return std::make_unique<unavailableDecoder>();
}

}  // namespace qel::screen
