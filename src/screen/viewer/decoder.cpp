#include "screen/viewer/decoder.h"

namespace qel::screen {
namespace {

class unavailableDecoder final : public PixelDecoder {
 public:
  std::optional<Bytes> Frame(ByteView) override { return std::nullopt; }
  std::optional<FirstWait> TakeFirstWait() override { return std::nullopt; }
  void Close() override {}
};

}  // namespace

std::unique_ptr<PixelDecoder> NewUnavailableDecoder() {
  return std::make_unique<unavailableDecoder>();
}

}  // namespace qel::screen
