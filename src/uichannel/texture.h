// The video texture of the main window: decoded remote-screen frames that the local viewer
// writes into its shared-memory ring, shown by the UI without passing through the channel. The
// UI creates the texture (`createVideoTexture`), hands each frame's place to the runner
// (`updateVideoFrame`), and draws the texture's current frame when told that a new one is there.
// Publishing never waits for the UI: a frame the UI still holds keeps its section mapped, and a
// newer frame simply becomes the current one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "screen/viewer/ringreader.h"

namespace qel::uichannel {

// One frame of a texture: width × height RGBA pixels, stride width × 4. The pixels stay mapped
// while the frame (or a copy of it) is held; another process may be writing the same slot, so a
// picture can show parts of a later frame.
struct VideoFrame {
  std::shared_ptr<const void> keep;
  const std::uint8_t* rgba = nullptr;
  int width = 0;
  int height = 0;
  std::uint64_t serial = 0;  // counts the published frames, from 1
};

// The UI library calls CurrentFrame and SetFrameListener, both virtual, so it needs none of the
// runner's code linked in.
class TextureRegistry {
 public:
  virtual ~TextureRegistry();
  // The window's one video texture, registered at the first call; later calls answer the same id.
  std::int64_t CreateVideoTexture();
  bool Registered() const { return id_ >= 0; }
  // Publishes the frame w × h at offset of the section prefix + "_" + seq as the texture's next
  // picture and tells the texture's listener. Refused when no texture exists, or the ring
  // refuses the frame (ringreader.h); the previous frame then stays current.
  Error PublishFrame(std::string_view prefix, std::uint32_t seq, std::uint32_t offset, int w,
                     int h);
  // The current frame of texture id; nullopt when there is none (any thread).
  virtual std::optional<VideoFrame> CurrentFrame(std::int64_t id) const;
  // Called on the main thread after each published frame of texture id (replaces an earlier
  // listener; null removes it).
  virtual void SetFrameListener(std::int64_t id, std::function<void()> fn);
  // The window is going away: the texture is unregistered and its mapping dropped (held frames
  // keep theirs). A later CreateVideoTexture registers a new one.
  void Release();

  // The mapped section's name (tests).
  std::string MappedName() const;
  // How many sections were opened (tests).
  int Opens() const { return ring_.Opens(); }

 private:
  mutable std::mutex mu_;  // guards current_ (read by the UI, possibly from another thread)
  std::int64_t id_ = -1;
  std::int64_t next_id_ = 1;
  screen::ShmRingReader ring_;
  std::optional<VideoFrame> current_;
  std::uint64_t serial_ = 0;
  std::function<void()> listener_;
};

}  // namespace qel::uichannel
