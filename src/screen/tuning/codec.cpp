#include "screen/tuning/codec.h"

#include <algorithm>

#include "base/fileutil.h"
#include "base/strings.h"

namespace qel::screen {

std::string CodecMemory::Load() const {
  std::lock_guard lk(mu_);
  return codec_;
}

void CodecMemory::Store(std::string_view codec) {
  if (codec.empty()) return;
  std::lock_guard lk(mu_);
  codec_ = codec;
}

void CodecMemory::StoreTune(int scale_w, int quality, int fps) {
  if (fps <= 0) return;
  std::lock_guard lk(mu_);
  scale_w_ = scale_w;
  quality_ = quality;
  fps_ = fps;
}

void CodecMemory::StoreAdapted(int quality) {
  if (quality <= 0) return;
  std::lock_guard lk(mu_);
  adapted_ = quality;
}

CodecMemory::Tune CodecMemory::LoadTune() const {
  std::lock_guard lk(mu_);
  return {scale_w_, quality_, fps_, adapted_};
}

namespace {

bool holds(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The viewer named codecs: H.264 when both sides have it, else JPEG when the host has it (or
// named nothing), else whatever the host offers first.
std::string pickPreferredCodec(const std::vector<std::string>& host,
                               const std::vector<std::string>& viewer) {
  if (holds(viewer, "h264") && holds(host, "h264")) return "h264";
  if (host.empty() || holds(host, "jpeg")) return "jpeg";
  return host.front();
}

std::string initialSessionCodec(const std::vector<std::string>& host, std::string_view remembered) {
  if (!remembered.empty() && holds(host, remembered)) return std::string(remembered);
  return "jpeg";
}

}  // namespace

std::string pickSessionCodec(const std::vector<std::string>& host,
                             const std::vector<std::string>& viewer, std::string_view remembered) {
  if (!viewer.empty()) return pickPreferredCodec(host, viewer);
  return initialSessionCodec(host, remembered);
}

void WriteLiveScreenCodec(std::string_view codec, int product_line,
                          const std::filesystem::path& config_dir) {
  if (product_line != 2) return;
  std::string text = ToLowerASCII(TrimSpaceASCII(codec));
  if (text.empty()) text = "jpeg";
  text += '\n';
  if (MakeDirs(config_dir, 0755)) return;
  (void)WriteFileAtomic(config_dir / "screen-codec.txt", text, 0644);
}

}  // namespace qel::screen
