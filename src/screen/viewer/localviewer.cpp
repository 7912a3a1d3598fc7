#include "screen/viewer/localviewer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "httpserver/server.h"
#include "netutil/websocket.h"
#include "platform/knownfolders.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screen/viewer/convert.h"
#include "screen/viewer/page.h"
#include "screen/viewer/pixels.h"

namespace qel::screen {
namespace {

using netutil::MessageType;
using netutil::WebSocketPtr;

bool isTimeout(const Error& e) {
  if (IsTimeout(e)) return true;
  std::string m = ToLowerASCII(e.Message());
  return m.find("i/o timeout") != std::string::npos ||
         m.find("deadline exceeded") != std::string::npos;
}

const Error errNoFrames("нет кадров с удалённого ПК");

// Messages the host sends once or on change, whose latest copy a page that attaches later gets.
bool isHostStateMessage(std::uint8_t type) {
  return type == MsgMonitors || type == MsgPolicy || type == MsgHostStatus ||
         type == MsgCapabilities;
}

// Reads frames from a plain stream, keeping a partly read frame across read time-outs so that
// a time-out never splits a frame.
class frameReader {
 public:
  explicit frameReader(Conn& c) : c_(c) {}
  Result<Msg> Next() {
    while (hn_ < 5) {
      auto n = c_.Read(MutableByteView(head_ + hn_, 5 - hn_));
      if (!n) return fail(n.error(), hn_ > 0);
      hn_ += *n;
      if (hn_ == 5) {
        std::uint32_t len = GetU32(ByteView(head_, 5), 1);
        if (len > MaxFramePayload) return Unexpected(errFrameTooLarge);
        payload_.assign(len, 0);
        pn_ = 0;
      }
    }
    while (pn_ < payload_.size()) {
      auto n = c_.Read(MutableByteView(payload_.data() + pn_, payload_.size() - pn_));
      if (!n) return fail(n.error(), true);
      pn_ += *n;
    }
    Msg m{head_[0], std::move(payload_)};
    payload_ = {};
    hn_ = pn_ = 0;
    return m;
  }

 private:
  Result<Msg> fail(const Error& e, bool partial) {
    if (partial && Is(e, ErrEOF)) return Unexpected(ErrUnexpectedEOF);
    return Unexpected(e);
  }
  Conn& c_;
  std::uint8_t head_[5]{};
  std::size_t hn_ = 0;
  Bytes payload_;
  std::size_t pn_ = 0;
};

struct frameSnap {
  Bytes jpeg;
  int w = 0, h = 0;
  std::uint64_t gen = 0;
};

struct viewerStatus {
  std::string state, errMsg, phase;
  int attempt = 0;
};

std::string statusJSON(const viewerStatus& s) {
  nlohmann::ordered_json j = {{"type", "status"}, {"state", s.state}};
  if (!s.errMsg.empty()) j["error"] = s.errMsg;
  if (!s.phase.empty()) j["phase"] = s.phase;
  if (s.attempt > 0) j["attempt"] = s.attempt;
  return DumpJson(j);
}

std::string pathJSON(std::string_view kind) {
  return DumpJson(nlohmann::ordered_json{{"type", "path"}, {"kind", kind}});
}

std::string pictureJSON(std::string_view id) {
  return DumpJson(nlohmann::ordered_json{{"type", "picture"}, {"id", id}});
}

Bytes jpegMessage(const frameSnap& f) {
  Bytes m;
  m.reserve(5 + f.jpeg.size());
  PutU8(m, MsgFrame);
  PutU16(m, static_cast<std::uint16_t>(f.w));
  PutU16(m, static_cast<std::uint16_t>(f.h));
  PutBytes(m, ByteView(f.jpeg));
  return m;
}

}  // namespace

struct LocalViewer::Impl {
  Context ctx;
  CancelFunc cancel;
  Clock* clock = nullptr;
  ViewerOptions opts;
  std::string logPath;

  mutable std::mutex mu;
  std::condition_variable cv;  // socket handlers wait here (the stream-ended signal, a new socket)
  // Pages between their upgrade and their first status (with mu): the shutdown lets them send it
  // before it closes the connections, so that a page that came as the session ended learns that.
  int arriving = 0;
  frameSnap cur;
  WebSocketPtr activeWS;
  std::function<void()> endFn;
  std::string hostLabel;
  std::optional<TimePoint> lastFrameAt;
  std::optional<TimePoint> captureFailedSince;
  std::function<void()> onLive;
  viewerStatus lastStatus;
  std::string pathKind;
  std::string pictureID;
  std::optional<std::int64_t> minFrameDelay;
  // The latest state message of each kind the host sends once or on change (displays, policy,
  // host status, capabilities), in the order they came: a page that attaches later gets them.
  std::vector<std::pair<std::uint8_t, Bytes>> hostState;
  // Held by the relay from noting a state message to forwarding it, and by an attaching page
  // from copying hostState to replaying it, so a replayed copy never follows a newer live one.
  std::mutex stateOrderMu;
  // File transfers under way on the current stream (their ids): one that the stream's end cuts
  // off cannot go on over another stream, so the page is told at once.
  std::set<std::uint32_t> transfers;

  mutable std::mutex streamMu;
  ConnPtr stream;
  std::mutex hostWriteMu;  // one whole frame per write into the host stream

  std::shared_ptr<wsSink> sink = std::make_shared<wsSink>();
  std::atomic<bool> ended{false};
  std::thread endThread;

  std::unique_ptr<Listener> ln;
  std::unique_ptr<httpserver::Server> srv;
  std::string url;
  int port = 0;
  Chan<bool> resumeCh{1};

  std::atomic<bool> quietBreak{false};
  std::atomic<bool> wantPixels{false};
  std::atomic<bool> wantTexture{false};

  std::mutex pipeMu;
  std::shared_ptr<pixelPipe> pipe;

  std::thread serveThread;
  std::thread shutdownThread;

  // --- socket writes
  void sendText(const WebSocketPtr& ws, std::string_view text) {
    sink->Send(ws, MessageType::kText, AsBytes(text));
  }
  void sendActiveText(std::string_view text) {
    WebSocketPtr ws;
    {
      std::lock_guard lk(mu);
      ws = activeWS;
    }
    if (ws) sendText(ws, text);
  }

  // --- host writes
  void writeHostFrame(std::uint8_t type, ByteView payload) {
    ConnPtr s;
    {
      std::lock_guard lk(streamMu);
      s = stream;
    }
    if (!s) return;
    std::lock_guard lk(hostWriteMu);
    (void)WriteMsg(*s, type, payload);
  }

  void requestKeyframe() {
    static constexpr std::string_view caps =
        R"({"protocol_version":2,"role":"viewer","codecs":["h264","jpeg"]})";
    std::lock_guard lk(streamMu);
    if (!stream) return;
    std::lock_guard wl(hostWriteMu);
    (void)WriteMsg(*stream, MsgCapabilities, AsBytes(caps));
  }

  void closeStream() {
    std::lock_guard lk(streamMu);
    if (stream) (void)stream->Close();
  }

  // --- status
  void notifyStatus(std::string_view state, std::string_view errMsg, std::string_view phase,
                    int attempt) {
    if (state == "live") quietBreak = false;
    if (state == "reconnecting" && quietBreak) return;
    viewerStatus st{std::string(state), std::string(errMsg), std::string(phase), attempt};
    WebSocketPtr ws;
    {
      std::lock_guard lk(mu);
      lastStatus = st;
      ws = activeWS;
    }
    if (ws) sendText(ws, statusJSON(st));
  }

  bool healthy() const {
    bool has;
    {
      std::lock_guard lk(streamMu);
      has = stream != nullptr;
    }
    std::lock_guard lk(mu);
    return has && lastFrameAt && clock->Now() - *lastFrameAt < std::chrono::seconds(8);
  }

  bool shouldDropIdle(TimePoint attach) {
    std::lock_guard lk(mu);
    TimePoint now = clock->Now();
    if (!lastFrameAt || *lastFrameAt < attach) return now - attach > std::chrono::seconds(15);
    return captureFailedSince && now - *lastFrameAt >= std::chrono::seconds(45) &&
           now - *captureFailedSince >= std::chrono::seconds(45);
  }

  void noteCaptureState(std::string_view state) {
    // Called with mu held.
    if (state == "helper_down" || state == "no_displays" || state == "capture_failed" ||
        state == "secure_desktop_blocked") {
      if (!captureFailedSince) captureFailedSince = clock->Now();
    } else {
      captureFailedSince.reset();
    }
  }

  void frameArrived(std::function<void()>& live) {
    // Called with mu held.
    lastFrameAt = clock->Now();
    captureFailedSince.reset();
    live = onLive;
  }

  // --- pixels
  std::shared_ptr<pixelPipe> pixelPipeOf() {
    std::lock_guard lk(pipeMu);
    if (!pipe) {
      auto dec = opts.newDecoder ? opts.newDecoder() : NewH264PixelDecoder(opts.log);
      if (!dec) dec = NewUnavailableDecoder();
      pipe = std::make_shared<pixelPipe>(std::move(dec), sink);
    }
    return pipe;
  }

  void closePixelDecoder() {
    std::shared_ptr<pixelPipe> p;
    {
      std::lock_guard lk(pipeMu);
      p = std::move(pipe);
      pipe.reset();
    }
    if (p) p->Close();
  }

  void emitDecodedPixels(const WebSocketPtr& ws, std::uint8_t type, ByteView payload) {
    if (!ws || type != MsgFrameV2 || !wantPixels) return;
    std::shared_ptr<pixelPipe> p = pixelPipeOf();
    FrameV2 f = DecodeFrameV2(payload);
    std::int64_t nowMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->WallNow().time_since_epoch())
            .count();
    std::int64_t delay;
    {
      std::lock_guard lk(mu);
      delay = frameDelayMS(f.meta.TimestampUS, nowMS, minFrameDelay);
    }
    std::optional<Bytes> out = p->decoder().Frame(payload);
    noteFrameSize(payload, out ? out->size() : 0, *clock, logPath);
    if (p->noteBlind(out.has_value())) requestKeyframe();
    if (auto fw = p->decoder().TakeFirstWait()) {
      std::string text = fmt::format("{} {}", fw->name.empty() ? "unknown" : fw->name, fw->waits);
      writeHostFrame(MsgDecoderWait, AsBytes(text));
    }
    if (!out) return;
    if (delay >= 0 && out->size() > 4) PutU32(*out, static_cast<std::uint32_t>(delay));
    p->Enqueue(ws, std::move(*out), wantTexture);
  }

  // --- HTTP
  bool originAllowed(const httpserver::Request& req) const {
    if (!req.header.Has("Origin")) return true;
    std::string o = ToLowerASCII(req.header.Get("Origin"));
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"})
      if (o == fmt::format("http://{}:{}", host, port)) return true;
    return false;
  }

  void servePage(httpserver::Request&, httpserver::ResponseWriter& w) {
    std::string label;
    {
      std::lock_guard lk(mu);
      label = hostLabel;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(200, RenderViewerPage(label.empty() ? "QEL Screen" : label, port, ""));
  }

  void serveEndSession(httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (req.method != "POST") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(405, "method\n");
      return;
    }
    if (!originAllowed(req)) {
      (void)w.Write(403, "forbidden\n");
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(200, R"({"ok":true})");
    if (!ended.exchange(true)) endThread = std::thread([this] { endSession(); });
  }

  void endSession() {
    notifyStatus("ended", "сеанс завершён", "", 0);
    WebSocketPtr ws;
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      ws = std::move(activeWS);
      activeWS.reset();
      fn = endFn;
    }
    cv.notify_all();
    if (ws) (void)ws->Close();
    {
      std::lock_guard lk(streamMu);
      if (stream) (void)stream->Close();
      stream.reset();
    }
    // Last: the handler may let the viewer go, and nothing of it is touched afterwards.
    if (fn) fn();
  }

  void handleBrowserWS(httpserver::Request& req, httpserver::ResponseWriter& w);
  void socketReader(const WebSocketPtr& ws);
  void pageText(const Bytes& d);
  void pageFrame(const WebSocketPtr& ws, const netutil::Message& m);
  Error serveStream(const Context& sctx, ConnPtr s);
  void noteHostMessage(std::uint8_t type, ByteView p, std::function<void()>& live);
  void forwardToPage(const WebSocketPtr& ws, std::uint8_t type, ByteView p,
                     const std::string& picture);
  void detachStream(const Context& sctx, const ConnPtr& s);
  void noteTransferLocked(std::uint8_t type, ByteView p, bool fromPage);
  void noteTransfer(std::uint8_t type, ByteView p, bool fromPage);
};

void LocalViewer::Impl::socketReader(const WebSocketPtr& ws) {
  for (;;) {
    Result<netutil::Message> m = ws->ReadMessage();
    if (!m) {
      // A socket that cannot be read (closed, or a message over the limit) is done with.
      (void)ws->Close();
      return;
    }
    const Bytes& d = m->data;
    if (!d.empty() && d[0] == '{') {
      pageText(d);
      continue;
    }
    pageFrame(ws, *m);
  }
}

// A JSON text of the page: a resume request, or a turn from textures to pixels.
void LocalViewer::Impl::pageText(const Bytes& d) {
  auto j = ParseJson(AsString(d));
  if (!j || !j->is_object()) return;
  std::string type;
  (void)ReadField(*j, "type", type);
  type = ToLowerASCII(type);
  if (type == "resume") {
    resumeCh.TrySend(true);
  } else if (type == "pixels") {
    wantTexture = false;
  }
}

// A frame of the page, passed to the host when it is one whole frame (a chosen window is also
// taken as the picture target).
void LocalViewer::Impl::pageFrame(const WebSocketPtr& ws, const netutil::Message& m) {
  const Bytes& d = m.data;
  if (m.type != MessageType::kBinary || d.size() < 5) return;
  std::uint32_t len = GetU32(d, 1);
  if (len != d.size() - 5 || len > MaxFramePayload) {
    // Not one whole frame: forwarding it would desynchronise the host's reader.
    opts.log.Warn("viewer refused malformed frame", {{"type", static_cast<int>(d[0])},
                                                     {"bytes", static_cast<std::int64_t>(d.size())},
                                                     {"length", static_cast<std::int64_t>(len)}});
    return;
  }
  ByteView payload = ByteView(d).subspan(5);
  noteTransfer(d[0], payload, true);
  if (d[0] == MsgSelectWindow) {
    std::string id = std::string(TrimSpaceASCII(AsString(payload)));
    {
      std::lock_guard lk(mu);
      pictureID = id;
    }
    sendText(ws, pictureJSON(id));
  }
  writeHostFrame(d[0], payload);
}

void LocalViewer::Impl::handleBrowserWS(httpserver::Request& req, httpserver::ResponseWriter& w) {
  if (req.method != "GET") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(405, "method\n");
    return;
  }
  if (!originAllowed(req)) {
    (void)w.Write(403, "forbidden\n");
    return;
  }
  struct arrival {
    Impl& v;
    bool over = false;
    explicit arrival(Impl& i) : v(i) {
      std::lock_guard lk(v.mu);
      ++v.arriving;
    }
    void end() {
      if (std::exchange(over, true)) return;
      {
        std::lock_guard lk(v.mu);
        --v.arriving;
      }
      v.cv.notify_all();
    }
    ~arrival() { end(); }
  } arrived(*this);
  auto up = httpserver::UpgradeWebSocket(req, w);
  if (!up) return;
  WebSocketPtr ws = *up;
  // The page sends small JSON texts and whole screen frames, nothing larger.
  ws->SetReadLimit(5 + MaxFramePayload);
  bool askedPixels = req.QueryValue("pixels") == "1";
  wantPixels = askedPixels;
  wantTexture = req.QueryValue("texture") == "1";

  WebSocketPtr prev;
  frameSnap snap;
  viewerStatus st;
  std::string kind, picture;
  {
    std::lock_guard lk(mu);
    prev = activeWS;
    activeWS = ws;
    snap = cur;
    st = lastStatus;
    kind = pathKind;
    picture = pictureID;
  }
  cv.notify_all();
  if (prev) (void)prev->Close();

  if (!kind.empty()) sendText(ws, pathJSON(kind));
  // A page that comes after the session ended learns that first, as one that was there did.
  bool again = st.state == "reconnecting" || st.state == "resume_failed" || st.state == "ended";
  if (again || !healthy()) {
    sendText(ws, statusJSON(again ? st : viewerStatus{"reconnecting", "", "attach", 1}));
    snap.gen = 0;
  }
  arrived.end();
  std::thread reader([this, ws] { socketReader(ws); });

  nlohmann::ordered_json hello = {{"type", "hello"}};
  if (snap.w > 0 && snap.h > 0) {
    hello["w"] = snap.w;
    hello["h"] = snap.h;
  }
  std::string prefix = shmPrefix();
  if (!prefix.empty()) hello["shm_prefix"] = prefix;
  if (hello.contains("w") || hello.contains("shm_prefix")) sendText(ws, DumpJson(hello));
  sendText(ws, pictureJSON(picture.empty() ? "0" : picture));
  // The stream's state so far, before any frame: the host sends it once (or on change), often
  // before this socket came. A state message that arrives meanwhile is either in the copy or
  // forwarded after the replay.
  {
    std::lock_guard order(stateOrderMu);
    std::vector<std::pair<std::uint8_t, Bytes>> state;
    {
      std::lock_guard lk(mu);
      state = hostState;
    }
    for (const auto& [type, payload] : state) forwardToPage(ws, type, payload, picture);
  }

  bool ok = true;
  if (snap.gen > 0) {
    Bytes m = jpegMessage(snap);
    std::lock_guard lk(sink->mutex());
    ok = !ws->WriteMessage(MessageType::kBinary, m);
  }
  if (ok) {
    std::unique_lock lk(mu);
    while (!ctx.Done() && activeWS == ws) cv.wait_for(lk, std::chrono::milliseconds(500));
  }

  if (askedPixels) closePixelDecoder();
  {
    std::lock_guard lk(mu);
    if (activeWS == ws) {
      wantPixels = false;
      wantTexture = false;
      activeWS.reset();
    }
  }
  (void)ws->Close();
  reader.join();
}

Error LocalViewer::Impl::serveStream(const Context& sctx, ConnPtr s) {
  {
    std::lock_guard lk(streamMu);
    if (stream) (void)stream->Close();
    stream = s;
  }
  TimePoint attach = clock->Now();
  Signal stop;
  std::thread watcher([this, s, attach, stop] {
    while (clock->SleepUntilSignal(std::chrono::seconds(2), stop)) {
      if (shouldDropIdle(attach)) {
        (void)s->Close();
        return;
      }
    }
  });
  auto stopCtxWatch = AfterFunc(sctx, [s] { (void)s->Close(); });

  msgReader* mr = dynamic_cast<msgReader*>(s.get());
  frameReader fr(*s);
  Error result;
  for (;;) {
    (void)s->SetReadDeadline(RealClock().Now() + std::chrono::seconds(2));
    Result<Msg> m = mr ? mr->ReadFrame() : fr.Next();
    if (!m) {
      if (sctx.Done()) {
        result = sctx.Err();
        break;
      }
      if (isTimeout(m.error())) {
        if (shouldDropIdle(attach)) {
          result = errNoFrames;
          break;
        }
        continue;
      }
      result = m.error();
      break;
    }
    std::uint8_t type = m->type;
    ByteView p = m->payload;
    std::function<void()> live;
    WebSocketPtr ws;
    std::string picture;
    std::unique_lock<std::mutex> order(stateOrderMu, std::defer_lock);
    if (isHostStateMessage(type)) order.lock();
    {
      std::lock_guard lk(mu);
      noteHostMessage(type, p, live);
      ws = activeWS;
      picture = pictureID;
    }
    if (live) live();
    if (!ws) continue;
    forwardToPage(ws, type, p, picture);
  }

  stopCtxWatch();
  detachStream(sctx, s);
  stop.Close();
  watcher.join();
  return result;
}

// What a host message changes in the viewer's state (the caller holds mu); live is set when a
// frame makes the session live.
// A transfer starts with a file meta (an upload from the page, a download from the host) and
// ends with a final acknowledgement from the other side. The caller holds mu for the host's
// messages; the page's are noted here under mu.
void LocalViewer::Impl::noteTransferLocked(std::uint8_t type, ByteView p, bool fromPage) {
  if ((type == MsgFileMeta || (fromPage && type == MsgFilePut)) && p.size() >= 5 &&
      p[0] == (fromPage ? FileToHost : FileToViewer)) {
    transfers.insert(GetU32(p, 1));
  } else if (type == MsgFileAck && p.size() >= 5 &&
             (p[4] == FileAckDone || p[4] == FileAckDeny || p[4] == FileAckError)) {
    transfers.erase(GetU32(p, 0));
  }
}

void LocalViewer::Impl::noteTransfer(std::uint8_t type, ByteView p, bool fromPage) {
  if (type != MsgFileMeta && type != MsgFilePut && type != MsgFileAck) return;
  std::lock_guard lk(mu);
  noteTransferLocked(type, p, fromPage);
}

void LocalViewer::Impl::noteHostMessage(std::uint8_t type, ByteView p,
                                        std::function<void()>& live) {
  noteTransferLocked(type, p, false);
  if (isHostStateMessage(type)) {
    std::erase_if(hostState, [type](const auto& m) { return m.first == type; });
    hostState.emplace_back(type, Bytes(p.begin(), p.end()));
  }
  switch (type) {
    case MsgFrame:
      cur.jpeg.assign(p.size() >= 4 ? p.begin() + 4 : p.end(), p.end());
      cur.w = p.size() >= 4 ? GetU16(p, 0) : 0;
      cur.h = p.size() >= 4 ? GetU16(p, 2) : 0;
      cur.gen++;
      frameArrived(live);
      break;
    case MsgHello:
      cur.w = p.size() >= 4 ? GetU16(p, 0) : 0;
      cur.h = p.size() >= 4 ? GetU16(p, 2) : 0;
      break;
    case MsgHostStatus: {
      HostStatus hs = DecodeHostStatus(p);
      noteCaptureState(hs.State);
      if (hs.State == "picture" && !hs.Desktop.empty()) pictureID = hs.Desktop;
      break;
    }
    case MsgFrameV2:
    case MsgFrameRects:
      frameArrived(live);
      break;
    case MsgStreamStats:
      if (DecodeStreamStats(p).Held && lastFrameAt) lastFrameAt = clock->Now();
      break;
    case MsgPicture: {
      auto j = ParseJson(AsString(p));
      if (j && j->is_object()) {
        if (const nlohmann::json* id = FindField(*j, "id"); id && id->is_string())
          pictureID = id->get<std::string>();
      }
      break;
    }
    default:
      break;
  }
}

// A host message as the page receives it; an H.264 frame as pixels when the page asked so.
void LocalViewer::Impl::forwardToPage(const WebSocketPtr& ws, std::uint8_t type, ByteView p,
                                      const std::string& picture) {
  if (type == MsgFrameV2 && wantPixels) {
    emitDecodedPixels(ws, type, p);
    return;
  }
  BrowserMessage bm = HostMessageToBrowser(type, p, shmPrefix());
  if (bm.kind == BrowserMessage::Kind::kText) {
    std::string t = keepPictureTarget(std::string(AsString(bm.data)), picture);
    sendText(ws, t);
  } else if (bm.kind == BrowserMessage::Kind::kBinary) {
    sink->Send(ws, MessageType::kBinary, bm.data);
  }
}

// The stream's end: it is let go and closed, and the page learns of the reconnect unless the
// session itself ends.
void LocalViewer::Impl::detachStream(const Context& sctx, const ConnPtr& s) {
  {
    std::lock_guard lk(streamMu);
    if (stream == s) stream.reset();
  }
  (void)s->Close();
  std::set<std::uint32_t> cut;
  WebSocketPtr ws;
  {
    std::lock_guard lk(mu);
    lastFrameAt.reset();
    cut.swap(transfers);
    ws = activeWS;
  }
  // The host dropped its side of every transfer with the stream; a new stream knows none.
  for (std::uint32_t id : cut) {
    if (!ws) break;
    sendText(ws, DumpJson(nlohmann::ordered_json{
                     {"type", "file_ack"},
                     {"id", id},
                     {"status", FileAckError},
                     {"reason", "передача файла прервана: связь с удалённым ПК потеряна"}}));
  }
  if (!sctx.Done()) notifyStatus("reconnecting", "", "attach", 1);
  cv.notify_all();
}

namespace {
// Waits for a thread of the viewer's own, unless the viewer is let go on that very thread (the
// end handler may hold its last owner): that one is left to finish by itself, since a thread
// cannot wait for its own end.
void joinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}
}  // namespace

LocalViewer::~LocalViewer() {
  impl_->cancel();
  joinUnlessSelf(impl_->shutdownThread);
  joinUnlessSelf(impl_->serveThread);
  joinUnlessSelf(impl_->endThread);
  impl_->closePixelDecoder();
}

const std::string& LocalViewer::URL() const {
  return impl_->url;
}
int LocalViewer::Port() const {
  return impl_->port;
}

Error LocalViewer::ServeStream(const Context& ctx, ConnPtr stream) {
  return impl_->serveStream(ctx, std::move(stream));
}

void LocalViewer::SetOnLive(std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onLive = std::move(fn);
}
void LocalViewer::SetEndHandler(std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->endFn = std::move(fn);
}
void LocalViewer::SetHostLabel(std::string_view label) {
  std::lock_guard lk(impl_->mu);
  impl_->hostLabel = std::string(TrimSpaceASCII(label));
}
void LocalViewer::NotifyViewerStatus(std::string_view state, std::string_view errMsg,
                                     std::string_view phase, int attempt) {
  impl_->notifyStatus(state, errMsg, phase, attempt);
}
void LocalViewer::NotifyBrowserStatus(std::string_view state, std::string_view errMsg) {
  impl_->notifyStatus(state, errMsg, "", 0);
}
void LocalViewer::NotifySessionPath(std::string_view kind) {
  std::string k = std::string(TrimSpaceASCII(kind));
  {
    std::lock_guard lk(impl_->mu);
    impl_->pathKind = k;
  }
  if (!k.empty()) impl_->sendActiveText(pathJSON(k));
}
void LocalViewer::QuietBreak() {
  impl_->quietBreak = true;
}
void LocalViewer::EndQuietBreak() {
  impl_->quietBreak = false;
}
Chan<bool> LocalViewer::ResumeRequested() const {
  return impl_->resumeCh;
}
void LocalViewer::KickResume() {
  impl_->notifyStatus("reconnecting", "", "attach", 1);
  impl_->resumeCh.TrySend(true);
  impl_->closeStream();
}
bool LocalViewer::Healthy() const {
  return impl_->healthy();
}
bool LocalViewer::HasStream() const {
  std::lock_guard lk(impl_->streamMu);
  return impl_->stream != nullptr;
}
void LocalViewer::AskKeyframe() {
  impl_->requestKeyframe();
}

Result<std::pair<std::shared_ptr<LocalViewer>, std::string>> StartLocalViewer(
    const Context& ctx, ViewerOptions options) {
  PrepareViewerPage();
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln) return Unexpected(ln.error());
  auto impl = std::make_shared<LocalViewer::Impl>();
  std::tie(impl->ctx, impl->cancel) = WithCancel(ctx);
  impl->clock = options.clock ? options.clock : &RealClock();
  impl->opts = std::move(options);
  if (!impl->opts.decodeLogDir.empty()) {
    impl->logPath = (std::filesystem::path(impl->opts.decodeLogDir) / "h264-refine.log").string();
  } else if (auto dir = platform::KnownFolderPath(platform::KnownFolder::kLocalAppData)) {
    impl->logPath = (*dir / "QEL" / "h264-refine.log").string();
  }
  impl->ln = std::move(*ln);
  auto hp = SplitHostPort(impl->ln->Address().address);
  impl->port = hp ? std::stoi(hp->second) : 0;
  impl->url = fmt::format("http://127.0.0.1:{}/", impl->port);

  LocalViewer::Impl* v = impl.get();
  auto router = std::make_shared<httpserver::Router>();
  router->Handle("/end-session", [v](auto& req, auto& w) { v->serveEndSession(req, w); });
  router->Handle("/ws", [v](auto& req, auto& w) { v->handleBrowserWS(req, w); });
  router->SetFallback([v](auto& req, auto& w) { v->servePage(req, w); });
  httpserver::Options so;
  auto admit = impl->opts.admit ? impl->opts.admit : httpserver::SameUserClient;
  // The page and its socket follow the loopback rule of the engine's API as well.
  so.admit = [admit](const httpserver::Request& r) {
    return admit(r.local_addr, r.remote_addr) && httpserver::LoopbackHostAndOrigin(r);
  };
  so.read_timeout = impl->opts.readTimeout;
  so.idle_timeout = impl->opts.idleTimeout;
  so.write_timeout = std::chrono::seconds(30);
  so.limits = impl->opts.limits;
  impl->srv = std::make_unique<httpserver::Server>(
      [router](httpserver::Request& req, httpserver::ResponseWriter& w) { router->Serve(req, w); },
      std::move(so));

  impl->serveThread = std::thread([v] { (void)v->srv->Serve(*v->ln); });
  impl->shutdownThread = std::thread([v] {
    v->ctx.Wait();
    {
      std::unique_lock lk(v->mu);
      v->cv.wait_for(lk, std::chrono::seconds(2), [v] { return v->arriving == 0; });
    }
    v->srv->Close();
    v->cv.notify_all();
    v->closeStream();
  });
  std::string url = impl->url;
  return std::make_pair(std::make_shared<LocalViewer>(std::move(impl)), url);
}

}  // namespace qel::screen
