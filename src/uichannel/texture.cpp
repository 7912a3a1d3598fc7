#include "uichannel/texture.h"

namespace qel::uichannel {

TextureRegistry::~TextureRegistry() = default;

std::int64_t TextureRegistry::CreateVideoTexture() {
  if (id_ < 0) id_ = next_id_++;
  return id_;
}

Error TextureRegistry::PublishFrame(std::string_view prefix, std::uint32_t seq,
                                    std::uint32_t offset, int w, int h) {
  if (id_ < 0) return Error("texture: not created");
  auto f = ring_.Frame(prefix, seq, offset, w, h);
  if (!f) return f.error();
  {
    std::lock_guard lk(mu_);
    current_ = VideoFrame{f->section, f->rgba, f->width, f->height, ++serial_};
  }
  if (listener_) listener_();
  return {};
}

std::optional<VideoFrame> TextureRegistry::CurrentFrame(std::int64_t id) const {
  std::lock_guard lk(mu_);
  if (id < 0 || id != id_) return std::nullopt;
  return current_;
}

void TextureRegistry::SetFrameListener(std::int64_t id, std::function<void()> fn) {
  if (id >= 0 && id == id_) listener_ = std::move(fn);
}

void TextureRegistry::Release() {
  std::lock_guard lk(mu_);
  id_ = -1;
  current_.reset();
  listener_ = nullptr;
  ring_.Close();
}

std::string TextureRegistry::MappedName() const {
  return ring_.MappedName();
}

}  // namespace qel::uichannel
