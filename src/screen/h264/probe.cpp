#include "screen/h264/probe.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/registry.h"
#include "screen/h264/decoder.h"

namespace qel::screen {

namespace mf = platform::mf;

namespace {

Result<std::unique_ptr<platform::H264EncoderTransform>> enumH264MFT(platform::MediaFramework& m,
                                                                    std::uint32_t flags,
                                                                    bool withInput) {
  std::vector<platform::Activate<platform::H264EncoderTransform>> found;
  auto hr = m.EnumEncoders(flags, withInput, found);
  if (hr != mf::OK || found.empty())
    return Unexpected(Error(fmt::format("MFTEnumEx h264: 0x{:08x} count={}", hr, found.size())));
  auto [ahr, t] = found.front().activate();
  if (ahr != mf::OK || !t) return Unexpected(Error(fmt::format("ActivateObject: 0x{:08x}", ahr)));
  return std::move(t);
}

}  // namespace

Result<std::unique_ptr<platform::H264EncoderTransform>> createH264Transform(
    platform::MediaFramework& m) {
  constexpr std::uint32_t flags = mf::EnumSyncMFT | mf::EnumSortAndFilter;
  if (auto t = enumH264MFT(m, flags, true)) return t;
  if (auto t = enumH264MFT(m, flags, false)) return t;
  auto [hr, t] = m.CreateEncoderClass();
  if (hr != mf::OK || !t)
    return Unexpected(
        Error(fmt::format("CMSH264EncoderMFT: 0x{:08x} (need Desktop / Media Feature Pack)",
                          hr ? hr : mf::EPointer)));
  return std::move(t);
}

bool h264EncoderAvailable(platform::MediaFramework& m) {
  if (mfEnsure(m)) return false;
  return createH264Transform(m).has_value();
}

bool H264EncoderRegistered() {
  const std::string id(kH264EncoderClassID);
  return platform::MachineKeyExists("SOFTWARE\\Classes\\CLSID\\" + id) ||
         platform::MachineKeyExists("SOFTWARE\\WOW6432Node\\Classes\\CLSID\\" + id);
}

Error ProbeH264Encoder(platform::MediaFramework& m) {
  if (Error e = mfEnsure(m)) return e;
  auto t = createH264Transform(m);
  if (!t) return t.error();
  return {};
}

bool H264Available(platform::MediaFramework& m) {
  return H264EncoderRegistered() || !ProbeH264Encoder(m);
}

}  // namespace qel::screen
