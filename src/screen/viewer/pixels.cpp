#include "screen/viewer/pixels.h"

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"
#include "platform/process.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screen/viewer/ringreader.h"

namespace qel::screen {

namespace {
std::atomic<std::uint32_t> shmNext{0};

constexpr std::uint8_t kMsgPixels = 30;
constexpr std::uint8_t kMsgPixelsShm = 31;
}  // namespace

std::string shmPrefix() {
  return fmt::format("Local\\QEL_View_{}", platform::CurrentProcessId());
}

std::string shmSectionName(std::uint32_t seq) {
  return shmSectionName(shmPrefix(), seq);
}

std::uint32_t nextShmSeq() {
  for (;;) {
    std::uint32_t v = shmNext.fetch_add(1) + 1;
    if (v != 0) return v;
  }
}

std::optional<shmRing::Slot> shmRing::Write(ByteView rgba, int w, int h) {
  if (w <= 1 || h <= 1) return std::nullopt;
  std::uint64_t frame = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4;
  if (rgba.size() < frame) return std::nullopt;
  std::uint64_t slot = (frame + 63) / 64 * 64;
  // Slot and section sizes are 32-bit on the wire: larger frames do not pass the ring.
  if (slot >= (1ull << 30)) return std::nullopt;
  std::lock_guard lk(mu_);
  if (!map_ || w != w_ || h != h_) {
    map_.reset();
    w_ = h_ = 0;
    std::uint32_t seq = nextShmSeq();
    auto m = platform::SharedMemory::Create(shmSectionName(seq), slot * 4);
    if (!m) return std::nullopt;
    map_ = std::move(*m);
    w_ = w;
    h_ = h;
    slotBytes_ = static_cast<std::uint32_t>(slot);
    mapSeq_ = seq;
    nextSlot_ = 0;
  }
  Slot s;
  s.seq = mapSeq_;
  s.slot = static_cast<std::uint8_t>(nextSlot_);
  s.slotBytes = slotBytes_;
  s.offset = static_cast<std::uint32_t>(nextSlot_) * slotBytes_;
  nextSlot_ = (nextSlot_ + 1) % 4;
  std::memcpy(map_->Data() + s.offset, rgba.data(), frame);
  return s;
}

void shmRing::Close() {
  std::lock_guard lk(mu_);
  map_.reset();
  w_ = h_ = 0;
  slotBytes_ = 0;
}

std::uint32_t shmRing::MapSeq() const {
  std::lock_guard lk(mu_);
  return map_ ? mapSeq_ : 0;
}

std::optional<Bytes> pixelsToShmNote(shmRing& ring, ByteView msg) {
  if (msg.size() < 5 || msg[0] != kMsgPixels) return std::nullopt;
  int w = GetU16(msg, 1), h = GetU16(msg, 3);
  if (w <= 1 || h <= 1) return std::nullopt;
  std::size_t px = static_cast<std::size_t>(w) * h * 4;
  if (msg.size() < 5 + px) return std::nullopt;
  std::optional<std::uint32_t> delay;
  if (msg.size() >= 5 + px + 4) delay = GetU32(msg, 5 + px);
  auto s = ring.Write(msg.subspan(5, px), w, h);
  if (!s) return std::nullopt;
  Bytes note;
  note.reserve(22);
  PutU8(note, kMsgPixelsShm);
  PutU16(note, static_cast<std::uint16_t>(w));
  PutU16(note, static_cast<std::uint16_t>(h));
  PutU32(note, s->seq);
  PutU8(note, s->slot);
  PutU32(note, s->offset);
  PutU32(note, s->slotBytes);
  if (delay) PutU32(note, *delay);
  return note;
}

std::int64_t frameDelayMS(std::int64_t timestampUS, std::int64_t nowUnixMS,
                          std::optional<std::int64_t>& base) {
  if (timestampUS <= 0) return -1;
  std::int64_t raw = nowUnixMS - timestampUS / 1000;
  std::int64_t delay = 0;
  if (base && raw >= *base) {
    delay = raw - *base;
  } else {
    base = raw;
  }
  return delay > 60000 ? -1 : delay;
}

std::string avccNALTypes(ByteView s) {
  std::string out;
  std::size_t pos = 0;
  while (out.size() < 48) {
    if (pos + 4 > s.size()) break;
    std::uint32_t n = GetU32(s, pos);
    if (n == 0 || pos + 4 >= s.size()) break;
    if (!out.empty()) out += ",";
    out += fmt::format("{}:{}", s[pos + 4] & 31, n);
    if (pos + 4 + n > s.size()) break;
    pos += 4 + n;
  }
  return out;
}

namespace {
struct {
  std::mutex mu;
  TimePoint window{};
  bool started = false;
  std::size_t max = 0;
  int n = 0, keys = 0, painted = 0;
} frameSizeLog;
}  // namespace

void noteFrameSize(ByteView payload, std::size_t decodedSize, const Clock& clock,
                   const std::string& logPath) {
  FrameV2 f = DecodeFrameV2(payload);
  std::string line;
  {
    std::lock_guard lk(frameSizeLog.mu);
    TimePoint now = clock.Now();
    if (!frameSizeLog.started) {
      frameSizeLog.started = true;
      frameSizeLog.window = now;
    }
    frameSizeLog.n++;
    frameSizeLog.max = std::max(frameSizeLog.max, f.sample.size());
    if (f.meta.Keyframe) frameSizeLog.keys++;
    if (decodedSize > 0) frameSizeLog.painted++;
    if (now - frameSizeLog.window < std::chrono::seconds(1)) return;
    line = fmt::format("{} max_nal={} frames={} keys={} decoded={} latest={} types={}\n",
                       FormatRFC3339Nano(clock.WallNow(), LocalUtcOffset(clock.WallNow())),
                       frameSizeLog.max, frameSizeLog.n, frameSizeLog.keys, frameSizeLog.painted,
                       f.sample.size(), avccNALTypes(f.sample));
    frameSizeLog.window = now;
    frameSizeLog.max = 0;
    frameSizeLog.n = frameSizeLog.keys = frameSizeLog.painted = 0;
  }
  if (logPath.empty()) return;
  auto w = OpenAppendFile(logPath);
  if (!w) return;
  (void)WriteString(**w, line);
}

void wsSink::Send(const netutil::WebSocketPtr& ws, netutil::MessageType t, ByteView data) {
  if (!ws) return;
  std::lock_guard lk(mu_);
  (void)ws->WriteMessage(t, data);
}

bool pixelPipe::noteBlind(bool picture) {
  std::lock_guard lk(mu_);
  if (picture) {
    blind_ = 0;
    return false;
  }
  blind_++;
  return blind_ == 15 || (blind_ > 15 && blind_ % 45 == 0);
}

int pixelPipe::blind() const {
  std::lock_guard lk(mu_);
  return blind_;
}

void pixelPipe::Enqueue(const netutil::WebSocketPtr& ws, Bytes msg, bool texture) {
  if (!ws || msg.empty()) return;
  if (texture) {
    if (auto note = pixelsToShmNote(shm_, msg)) {
      dec_->GiveBack(std::move(msg));
      msg = std::move(*note);
    }
  }
  std::lock_guard lk(mu_);
  if (dead_) return;
  ws_ = ws;
  // A message replaced before it was written goes back to the decoder for its memory.
  if (!pending_.empty()) dec_->GiveBack(std::move(pending_));
  pending_ = std::move(msg);
  if (writing_) return;
  writing_ = true;
  std::thread([self = shared_from_this()] { self->writer(); }).detach();
}

void pixelPipe::writer() {
  for (;;) {
    Bytes msg;
    netutil::WebSocketPtr ws;
    {
      std::lock_guard lk(mu_);
      if (dead_ || pending_.empty() || !ws_) {
        writing_ = false;
        return;
      }
      msg = std::move(pending_);
      pending_.clear();
      ws = ws_;
    }
    sink_->Send(ws, netutil::MessageType::kBinary, msg);
    dec_->GiveBack(std::move(msg));
  }
}

void pixelPipe::Close() {
  {
    std::lock_guard lk(mu_);
    dead_ = true;
    pending_.clear();
    ws_.reset();
  }
  shm_.Close();
  dec_->Close();
}

}  // namespace qel::screen
