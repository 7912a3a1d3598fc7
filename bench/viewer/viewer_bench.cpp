// The local viewer's pixel path at 1920 × 1080: a host stream of H.264 frame messages goes through
// ServeStream, the pixel pipe and either the websocket (raw pixel messages of 8.3 MB, pixels=1) or
// the shared-memory ring (22-byte notes, pixels=1&texture=1) to one websocket client on loopback.
//
// The decoder is a stand-in that hands out a ready 1080p pixel message for every frame, so the
// figures are the bridge's own cost (relay, copies, socket or ring), not decoding. Each iteration
// sends one frame and waits until the client has it (no frame is dropped). Items per second are
// frames per second; with process CPU time measured, the CPU column is the CPU of all threads of
// the process per frame (viewer, client and fake host together); cpu_ms_per_frame repeats it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/pipe.h"
#include "netutil/websocket.h"
#include "platform/shm.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screen/viewer/localviewer.h"
#include "screen/viewer/pixels.h"

namespace {

using namespace qel;
using namespace qel::screen;
using namespace std::chrono_literals;

constexpr int kW = 1920, kH = 1080;

// Hands out the same ready pixel message for every frame.
class readyDecoder final : public PixelDecoder {
 public:
  explicit readyDecoder(const Bytes& msg) : msg_(msg) {}
  std::optional<Bytes> Frame(ByteView) override { return msg_; }
  std::optional<FirstWait> TakeFirstWait() override { return std::nullopt; }
  void Close() override {}

 private:
  const Bytes& msg_;
};

const Bytes& pixelMessage() {
  static const Bytes m = [] {
    Bytes b{30};
    PutU16(b, kW);
    PutU16(b, kH);
    b.resize(5 + std::size_t(kW) * kH * 4);
    for (std::size_t i = 5; i < b.size(); i++) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
  }();
  return m;
}

double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void runPixelPath(benchmark::State& state, std::string_view query, bool readSlot) {
  auto [ctx, cancel] = WithCancel(Context());
  ViewerOptions opts;
  opts.newDecoder = [] { return std::make_unique<readyDecoder>(pixelMessage()); };
  opts.decodeLogDir = "/nonexistent";  // no decode log lines
  auto v = StartLocalViewer(ctx, std::move(opts));
  if (!v) return state.SkipWithError(v.error().Message().c_str());
  auto viewer = v->first;
  auto [host, view] = Pipe();
  std::thread serve([&, s = view] { (void)viewer->ServeStream(ctx, s); });

  netutil::Dialer d;
  d.handshake_timeout = 5s;
  auto ws = d.Dial(Context(), fmt::format("ws://127.0.0.1:{}/ws{}", viewer->Port(), query));
  if (!ws) {
    cancel();
    serve.join();
    return state.SkipWithError(ws.error().Message().c_str());
  }
  auto conn = ws->conn;
  // The socket is active once its attach messages arrived; the last of them is the picture.
  (void)conn->SetReadDeadline(RealClock().Now() + 10s);
  for (;;) {
    auto m = conn->ReadMessage();
    if (!m) {
      cancel();
      serve.join();
      return state.SkipWithError(m.error().Message().c_str());
    }
    if (m->type == netutil::MessageType::kText &&
        std::string_view(AsString(m->data)).find("\"picture\"") != std::string_view::npos)
      break;
  }
  FrameV2Meta meta;
  meta.Codec = "h264";
  meta.Width = kW;
  meta.Height = kH;
  meta.Keyframe = true;
  Bytes sample{0, 0, 0, 2, 0x65, 0x88};
  std::unique_ptr<platform::SharedMemory> slot;
  std::uint64_t sum = 0;
  std::string err;

  // One frame through the path; false with err set when it did not arrive.
  auto oneFrame = [&](std::uint64_t seq) {
    meta.Seq = seq;
    if (Error e = WriteMsg(*host, MsgFrameV2, EncodeFrameV2(sample, meta)); e) {
      err = e.Message();
      return false;
    }
    (void)conn->SetReadDeadline(RealClock().Now() + 10s);
    for (;;) {
      auto m = conn->ReadMessage();
      if (!m) {
        err = m.error().Message();
        return false;
      }
      if (m->type != netutil::MessageType::kBinary || m->data.empty()) continue;
      if (m->data[0] == 30) {
        sum += m->data[m->data.size() / 2];
        return true;
      }
      if (m->data[0] == 31 && m->data.size() >= 18) {
        if (readSlot) {
          std::uint32_t seqNo = GetU32(m->data, 5), off = GetU32(m->data, 10);
          std::string name = shmPrefix() + "_" + std::to_string(seqNo);
          if (!slot || slot->Name() != name) {
            auto s = platform::SharedMemory::Open(name, true);
            if (!s) {
              err = s.error().Message();
              return false;
            }
            slot = std::move(*s);
          }
          // The reader's copy out of the slot, as a texture upload would read it.
          static std::vector<std::uint8_t> tex(std::size_t(kW) * kH * 4);
          std::memcpy(tex.data(), slot->Data() + off, tex.size());
          sum += tex[tex.size() / 2];
        }
        return true;
      }
    }
  };

  // Warm up: the pipe and, in texture mode, the section are made by the first frame.
  std::uint64_t seq = 1;
  if (!oneFrame(seq++)) state.SkipWithError(err.c_str());
  double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    if (!oneFrame(seq++)) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  double cpu = processCPUSeconds() - cpu0;
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms_per_frame"] =
      benchmark::Counter(state.iterations() ? cpu * 1000 / double(state.iterations()) : 0);
  (void)conn->Close();
  (void)host->Close();
  cancel();
  serve.join();
}

void BM_PixelsOverWebSocket(benchmark::State& state) {
  runPixelPath(state, "?pixels=1", false);
  state.SetBytesProcessed(state.iterations() * std::int64_t(pixelMessage().size()));
}
BENCHMARK(BM_PixelsOverWebSocket)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_PixelsIntoRing(benchmark::State& state) {
  runPixelPath(state, "?pixels=1&texture=1", false);
}
BENCHMARK(BM_PixelsIntoRing)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The same with a reader that copies each frame out of its slot.
void BM_PixelsIntoRingWithReader(benchmark::State& state) {
  runPixelPath(state, "?pixels=1&texture=1", true);
}
BENCHMARK(BM_PixelsIntoRingWithReader)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
