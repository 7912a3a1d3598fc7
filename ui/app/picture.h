// The remote picture of a screen page: JPEG frames (1), raw RGBA frames (30) and shared-memory
// notes (31) from the local viewer, accepted only once the viewer has confirmed the picture the
// page asked for. Decodes run on the thread pool; of the raw frames arriving during a decode only
// the newest is decoded next. Shown frames feed the paint statistics, reported to the host
// (message 43) and appended to ui-paint.log.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace qel::uichannel {
class TextureRegistry;
}

namespace qel::app {

// A monotonic clock in µs, never 0 (the pictures' default clock).
std::int64_t monotonicUs();

// A parsed message 31: a decoded frame in the viewer's shared-memory ring.
struct ShmNote {
  std::uint32_t seq = 0, offset = 0;
  int w = 0, h = 0;
  std::int64_t delay = -1;  // ms after capture, -1 when the viewer gave none
};

// Parses message 31; none when it is short, not 31, sized 0, or its slot is too small.
std::optional<ShmNote> readShmFrame(const QByteArray& msg);

// The paint statistics of one stream: frames shown, their decode time, age and the viewer's
// delay, reported after 1 s and 3 frames, then every 5 s.
class PaintWindow {
 public:
  // Records one shown frame at now_us; gives the report text when one is due.
  std::optional<QString> note(std::int64_t decode_us, std::int64_t age_us, std::int64_t delay_ms,
                              std::int64_t now_us);
  void overwritten() { ++overwritten_; }
  void reset() { *this = PaintWindow(); }

 private:
  std::int64_t frames_ = 0, overwritten_ = 0, decode_sum_ = 0, age_sum_ = 0, max_decode_ = 0;
  std::int64_t delay_sum_ = 0, delay_count_ = 0, max_delay_ = 0;
  std::optional<std::int64_t> start_;
  bool reported_ = false;
};

// Appends "<local ISO time> <report>\n" to %LOCALAPPDATA%\QEL\ui-paint.log; errors are ignored.
void appendPaintLog(const QString& report);

class Picture : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<QString()> target;                     // the page's window target
    std::function<void(std::uint8_t, QByteArray)> send;  // one framed message to the viewer
    std::function<void()> shown;                         // a frame became the shown picture
    // Hands a shared-memory frame to the runner; done(ok) when it is over.
    std::function<void(const QString& prefix, const ShmNote&, std::function<void(bool)>)> push;
    std::function<std::int64_t()> nowUs;  // monotonic clock, µs
  };
  Picture(Hooks hooks, QObject* parent);

  // One binary message of an active page.
  void onBinary(const QByteArray& msg);
  // Makes a decoded image the shown picture.
  void showFrame(QImage image, int w, int h);
  // A new stream (hello): the next report comes after 1 s and 3 frames.
  void resetPaintWindow() { paint_.reset(); }
  // Frames already in flight must not be shown (target change, page became active).
  void invalidate();
  // Drops the shown picture too: invalidates and releases the image.
  void clear();

  std::optional<QString> pictureId;  // the picture the viewer last confirmed
  QString shmPrefix;                 // shared-memory section prefix from hello
  bool textureAvailable = false;     // the process has a video texture

  const QImage& image() const { return image_; }
  int frameWidth() const { return frame_w_; }
  int frameHeight() const { return frame_h_; }
  bool viaTexture() const { return via_texture_; }
  int generation() const { return generation_; }
  bool decoding() const { return decoding_; }
  bool hasPending() const { return pending_.has_value(); }

 private:
  struct Pending {
    QByteArray rgba;  // the whole message 30: pixels from byte 5
    int w = 0, h = 0;
    std::int64_t arrived_us = 0;
    std::int64_t delay = -1;
  };
  bool current(int gen, const std::optional<QString>& id) const {
    return gen == generation_ && id == pictureId;
  }
  void pumpPixels();
  void notePaint(std::int64_t decode_us, std::int64_t age_us, std::int64_t delay_ms);
  void onNote(const ShmNote& note);

  Hooks hooks_;
  QImage image_;
  int frame_w_ = 0, frame_h_ = 0;
  bool via_texture_ = false;
  int generation_ = 0;
  std::optional<Pending> pending_;
  bool decoding_ = false;
  PaintWindow paint_;
};

// The runner's video textures (none in a host without them); frames that came through shared
// memory are drawn from there.
void setTextureRegistry(uichannel::TextureRegistry* textures);
uichannel::TextureRegistry* textureRegistry();

// The process's video texture id, asked of the runner ("createVideoTexture") once for the life of
// the process; none when it could not be made.
std::optional<std::int64_t> ensureVideoTexture();
// Hands one shared-memory frame to the runner ("updateVideoFrame"); done(ok) when it is over.
void pushVideoFrame(const QString& prefix, const ShmNote& note, std::function<void(bool)> done);

// The key of the last frame handed to the runner (prefix:seq:offset), shared by all pages: a
// frame already pushed is not pushed again. Gives false when key is the last one.
bool takeVideoFrameKey(const QString& key, int* call_number);
// A push numbered call_number failed: when no later push started, the key is forgotten.
void forgetVideoFrameKey(int call_number);

}  // namespace qel::app
