#include "h264/openh264_raw.h"

#include <wels/codec_api.h>

namespace qel::bench {

RawOpenH264::RawOpenH264() {
  ISVCDecoder* d = nullptr;
  if (WelsCreateDecoder(&d) != 0 || !d) return;
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  p.eEcActiveIdc = ERROR_CON_DISABLE;
  if (d->Initialize(&p) != 0) {
    WelsDestroyDecoder(d);
    return;
  }
  int threads = 0;
  d->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
  dec_ = d;
}

RawOpenH264::~RawOpenH264() {
  if (!dec_) return;
  auto* d = static_cast<ISVCDecoder*>(dec_);
  d->Uninitialize();
  WelsDestroyDecoder(d);
}

const std::uint8_t* RawOpenH264::Decode(const std::vector<std::uint8_t>& annexB) {
  if (!dec_) return nullptr;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  auto* d = static_cast<ISVCDecoder*>(dec_);
  if (d->DecodeFrameNoDelay(annexB.data(), static_cast<int>(annexB.size()), planes, &info) !=
          dsErrorFree ||
      info.iBufferStatus != 1)
    return nullptr;
  return planes[0];
}

}  // namespace qel::bench
