#include "platform/duplication.h"

#include "platform/gdi.h"

#include <fmt/format.h>

namespace qel::platform {

namespace {

std::string_view CodeName(std::uint32_t code) {
  switch (code) {
    case kDxgiErrorNotFound:
      return "DXGI_ERROR_NOT_FOUND";
    case kDxgiErrorUnsupported:
      return "DXGI_ERROR_UNSUPPORTED";
    case kDxgiErrorDeviceRemoved:
      return "DXGI_ERROR_DEVICE_REMOVED";
    case kDxgiErrorNotCurrentlyAvailable:
      return "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE";
    case kDxgiErrorAccessLost:
      return "DXGI_ERROR_ACCESS_LOST";
    case kDxgiErrorWaitTimeout:
      return "DXGI_ERROR_WAIT_TIMEOUT";
    case kEInvalidArg:
      return "E_INVALIDARG";
  }
  return "";
}

}  // namespace

Error DuplicationError(std::string_view call, std::uint32_t code, std::string_view detail) {
  std::string text = fmt::format("{}: 0x{:08x}", call, code);
  if (auto name = CodeName(code); !name.empty()) text += fmt::format(" {}", name);
  if (!detail.empty()) text += fmt::format(" ({})", detail);
  return Error(std::move(text));
}

const Error& ErrNoNewFrame =
    *new Error(DuplicationError("AcquireNextFrame", kDxgiErrorWaitTimeout));

Result<LentFrame> OutputDuplication::LendFrame(std::chrono::milliseconds) {
  return Unexpected(ErrLendUnavailable);
}

const Error& ErrRectsUnavailable =
    *new Error("duplication: copies of parts of a frame unavailable");

Result<FrameInfo> OutputDuplication::AcquireFrame(std::chrono::milliseconds) {
  return Unexpected(ErrRectsUnavailable);
}

Error OutputDuplication::CopyRects(const std::vector<Rect>&, const PixelTarget&) {
  return ErrRectsUnavailable;
}

}  // namespace qel::platform
