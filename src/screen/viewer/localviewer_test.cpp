#include "screen/viewer/localviewer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/net.h"
#include "base/pipe.h"
#include "fixtures/flood.h"
#include "netutil/http.h"
#include "netutil/websocket.h"
#include "platform/shm.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screen/viewer/assets.h"
#include "screen/viewer/page.h"
#include "screen/viewer/pixels.h"

namespace qel::screen {
namespace {

using netutil::MessageType;
using netutil::WebSocketPtr;
using std::chrono::seconds;

std::string S(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

Bytes frameBytes(std::uint8_t type, ByteView payload) {
  Bytes b{type};
  PutU32(b, static_cast<std::uint32_t>(payload.size()));
  PutBytes(b, payload);
  return b;
}

class Viewer : public ::testing::Test {
 protected:
  void Start(ViewerOptions opts = {}) {
    auto r = StartLocalViewer(ctx_, std::move(opts));
    ASSERT_TRUE(r) << r.error().Message();
    viewer_ = r->first;
    ASSERT_EQ(r->second, viewer_->URL());
  }
  void TearDown() override {
    cancel_();
    for (auto& t : streams_) t.join();
    viewer_.reset();
  }

  WebSocketPtr Connect(std::string_view query = "", netutil::Header h = {}) {
    netutil::Dialer d;
    d.handshake_timeout = seconds(5);
    std::string url = fmt::format("ws://127.0.0.1:{}/ws{}", viewer_->Port(), query);
    auto r = d.Dial(Context(), url, h);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->conn : nullptr;
  }

  static netutil::Message Next(const WebSocketPtr& ws) {
    (void)ws->SetReadDeadline(RealClock().Now() + seconds(5));
    auto m = ws->ReadMessage();
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : netutil::Message{};
  }
  static nlohmann::json NextJSON(const WebSocketPtr& ws) {
    netutil::Message m = Next(ws);
    EXPECT_EQ(m.type, MessageType::kText);
    return nlohmann::json::parse(S(m.data), nullptr, false);
  }

  // A host stream served by the viewer; returns the host's end.
  std::shared_ptr<PipeConn> Attach(std::shared_ptr<std::promise<Error>> done = nullptr) {
    auto [host, view] = Pipe();
    streams_.emplace_back([this, v = view, done] {
      Error e = viewer_->ServeStream(ctx_, v);
      if (done) done->set_value(e);
    });
    for (int i = 0; i < 500 && !viewer_->HasStream(); i++) std::this_thread::sleep_for(2ms);
    return host;
  }

  static Msg HostRead(PipeConn& host) {
    (void)host.SetReadDeadline(RealClock().Now() + seconds(5));
    auto m = ReadMsg(host);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : Msg{};
  }

  std::pair<Context, CancelFunc> cc_ = WithCancel(Context());
  Context& ctx_ = cc_.first;
  CancelFunc& cancel_ = cc_.second;
  std::shared_ptr<LocalViewer> viewer_;
  std::vector<std::thread> streams_;
};

TEST_F(Viewer, HostFramesReachTheSocketInOrder) {
  Start();
  WebSocketPtr ws = Connect();
  ASSERT_TRUE(ws);
  // Nothing attached yet: a status, the hello with the ring prefix, the picture.
  EXPECT_EQ(NextJSON(ws),
            nlohmann::json::parse(
                R"({"type":"status","state":"reconnecting","phase":"attach","attempt":1})"));
  nlohmann::json hello = NextJSON(ws);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["shm_prefix"], shmPrefix());
  EXPECT_FALSE(hello.contains("w"));
  EXPECT_EQ(NextJSON(ws), nlohmann::json::parse(R"({"type":"picture","id":"0"})"));

  auto host = Attach();
  ASSERT_FALSE(WriteMsg(*host, MsgHello, Bytes{0, 64, 0, 32}));
  ASSERT_FALSE(WriteMsg(*host, MsgFrame, Bytes{0, 64, 0, 32, 0xff, 0xd8, 0xff}));
  ASSERT_FALSE(WriteMsg(*host, MsgHostStatus, EncodeHostStatus("picture", "77", "")));
  ASSERT_FALSE(WriteMsg(*host, MsgPicture, AsBytes("{}")));
  ASSERT_FALSE(WriteMsg(*host, 3, Bytes{1}));  // not for the page
  ASSERT_FALSE(WriteMsg(*host, MsgClipboard, AsBytes("привет")));

  EXPECT_EQ(NextJSON(ws)["w"], 64);
  netutil::Message f = Next(ws);
  EXPECT_EQ(f.type, MessageType::kBinary);
  EXPECT_EQ(f.data, (Bytes{1, 0, 64, 0, 32, 0xff, 0xd8, 0xff}));
  EXPECT_EQ(NextJSON(ws)["desktop"], "77");
  // The host status made "77" the picture target, so an id-less picture carries it.
  EXPECT_EQ(NextJSON(ws), nlohmann::json::parse(R"({"type":"picture","id":"77"})"));
  EXPECT_EQ(NextJSON(ws)["text"], "привет");
  EXPECT_TRUE(viewer_->Healthy());
}

TEST_F(Viewer, SecondSocketReplacesFirstAndGetsCachedFrame) {
  Start();
  auto host = Attach();
  ASSERT_FALSE(WriteMsg(*host, MsgFrame, Bytes{0, 2, 0, 2, 9, 9}));
  for (int i = 0; i < 500 && !viewer_->Healthy(); i++) std::this_thread::sleep_for(2ms);
  viewer_->NotifySessionPath(" lan ");
  WebSocketPtr a = Connect();
  EXPECT_EQ(NextJSON(a)["type"], "path");
  WebSocketPtr b = Connect();
  // The first socket is closed at once.
  (void)a->SetReadDeadline(RealClock().Now() + seconds(5));
  for (;;) {
    auto m = a->ReadMessage();
    if (!m) break;
  }
  EXPECT_EQ(NextJSON(b), nlohmann::json::parse(R"({"type":"path","kind":"lan"})"));
  nlohmann::json hello = NextJSON(b);  // healthy: no status first
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["w"], 2);
  EXPECT_EQ(NextJSON(b)["type"], "picture");
  EXPECT_EQ(Next(b).data, (Bytes{1, 0, 2, 0, 2, 9, 9}));
}

// The host sends its displays, policy, status and capabilities once, often before a page
// attaches: every page that attaches gets the latest of each, in the order they came, before
// the cached frame.
TEST_F(Viewer, APageThatAttachesLaterGetsTheStreamsLatestState) {
  Start();
  auto host = Attach();
  DisplayInfo one{0, 0, 0, 64, 32, 96, true, true};
  DisplayInfo two{1, 64, 0, 64, 32, 120, false, false};
  ASSERT_FALSE(WriteMsg(*host, MsgMonitors, EncodeMonitors({one})));
  ASSERT_FALSE(WriteMsg(*host, MsgPolicy, EncodePolicy("upload", 1000, ".txt")));
  ASSERT_FALSE(WriteMsg(*host, MsgHostStatus, EncodeHostStatus("live", "Default", "")));
  Capabilities caps;
  caps.Role = "host";
  ASSERT_FALSE(WriteMsg(*host, MsgCapabilities, EncodeCapabilities(caps)));
  ASSERT_FALSE(WriteMsg(*host, MsgMonitors, EncodeMonitors({one, two})));  // replaces the first
  ASSERT_FALSE(WriteMsg(*host, MsgFrame, Bytes{0, 2, 0, 2, 9, 9}));
  for (int i = 0; i < 2500 && !viewer_->Healthy(); i++) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(viewer_->Healthy());
  for (int page = 0; page < 2; ++page) {
    WebSocketPtr ws = Connect();
    ASSERT_TRUE(ws);
    EXPECT_EQ(NextJSON(ws)["type"], "hello");
    EXPECT_EQ(NextJSON(ws)["type"], "picture");
    nlohmann::json policy = NextJSON(ws);
    EXPECT_EQ(policy["type"], "policy");
    EXPECT_EQ(policy["max_file_bytes"], 1000);
    nlohmann::json status = NextJSON(ws);
    EXPECT_EQ(status["type"], "host_status");
    EXPECT_EQ(status["desktop"], "Default");
    EXPECT_EQ(NextJSON(ws)["type"], "capabilities");
    nlohmann::json monitors = NextJSON(ws);
    EXPECT_EQ(monitors["type"], "monitors");
    EXPECT_EQ(monitors["displays"].size(), 2u);
    EXPECT_EQ(Next(ws).data, (Bytes{1, 0, 2, 0, 2, 9, 9}));
  }
}

// Transfers that the stream's end cuts off fail at once, in Russian: an upload the host
// accepted and a download the host began; finished ones stay as they were.
TEST_F(Viewer, TransfersUnderWayFailWhenTheStreamEnds) {
  Start();
  auto host = Attach();
  WebSocketPtr ws = Connect();
  ASSERT_TRUE(ws);
  for (int i = 0; i < 3; i++) Next(ws);  // status, hello, picture
  auto meta = [](std::uint8_t dir, std::uint32_t id) {
    Bytes b{dir};
    PutU32(b, id);
    PutU64(b, 100);
    PutU16(b, 5);
    PutBytes(b, AsBytes("a.txt"));
    return b;
  };
  auto ack = [](std::uint32_t id, std::uint8_t status) {
    Bytes b;
    PutU32(b, id);
    PutU8(b, status);
    PutU16(b, 0);
    return b;
  };
  // Upload 7 accepted, upload 5 done; download 9 begun, download 11 finished by the page.
  ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, frameBytes(MsgFileMeta, meta(1, 7))));
  ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, frameBytes(MsgFileMeta, meta(1, 5))));
  EXPECT_EQ(HostRead(*host).type, MsgFileMeta);
  EXPECT_EQ(HostRead(*host).type, MsgFileMeta);
  ASSERT_FALSE(WriteMsg(*host, MsgFileAck, ack(7, 0)));
  ASSERT_FALSE(WriteMsg(*host, MsgFileAck, ack(5, 3)));
  ASSERT_FALSE(WriteMsg(*host, MsgFileMeta, meta(2, 9)));
  ASSERT_FALSE(WriteMsg(*host, MsgFileMeta, meta(2, 11)));
  for (int i = 0; i < 4; i++) Next(ws);
  ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, frameBytes(MsgFileAck, ack(11, 3))));
  EXPECT_EQ(HostRead(*host).type, MsgFileAck);
  (void)host->Close();
  std::set<std::uint32_t> failed;
  for (int i = 0; i < 4 && failed.size() < 2; ++i) {
    nlohmann::json m = NextJSON(ws);
    if (m["type"] != "file_ack") continue;
    EXPECT_EQ(m["status"], 4);
    EXPECT_EQ(m["reason"], "передача файла прервана: связь с удалённым ПК потеряна");
    failed.insert(m["id"].get<std::uint32_t>());
  }
  EXPECT_EQ(failed, (std::set<std::uint32_t>{7, 9}));
}

// A page that connects after the session ended is told so first, as a page that was there.
TEST_F(Viewer, APageThatComesAfterTheEndIsToldTheSessionEnded) {
  Start();
  viewer_->NotifyViewerStatus("ended", "Ваш сеанс был отключен", "", 0);
  WebSocketPtr ws = Connect();
  ASSERT_TRUE(ws);
  EXPECT_EQ(NextJSON(ws),
            nlohmann::json::parse(
                R"({"type":"status","state":"ended","error":"Ваш сеанс был отключен"})"));
}

TEST_F(Viewer, SocketFramesReachTheHostAndMalformedAreRefused) {
  Start();
  auto host = Attach();
  WebSocketPtr ws = Connect();
  for (int i = 0; i < 3; i++) Next(ws);  // status, hello, picture
  ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, Bytes{2, 0, 0, 0}));  // 4 bytes: ignored
  ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, Bytes{2, 0, 0, 0, 9, 1}));  // bad length
  ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, Bytes{2, 0xff, 0xff, 0xff, 0xff}));
  ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, frameBytes(MsgSpecial, Bytes{})));
  Bytes mouse{0, 10, 0, 20, 1, 1, 0};
  ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, frameBytes(MsgMouse, mouse)));
  ASSERT_FALSE(
      ws->WriteMessage(MessageType::kBinary, frameBytes(MsgSelectWindow, AsBytes(" 1234 "))));
  // The host sees only the well-formed frames, in order.
  Msg m1 = HostRead(*host);
  EXPECT_EQ(m1.type, MsgSpecial);
  EXPECT_TRUE(m1.payload.empty());
  Msg m2 = HostRead(*host);
  EXPECT_EQ(m2.type, MsgMouse);
  EXPECT_EQ(m2.payload, mouse);
  Msg m3 = HostRead(*host);
  EXPECT_EQ(m3.type, MsgSelectWindow);
  EXPECT_EQ(NextJSON(ws), nlohmann::json::parse(R"({"type":"picture","id":"1234"})"));
  ASSERT_FALSE(WriteMsg(*host, MsgPicture, AsBytes("{}")));
  EXPECT_EQ(NextJSON(ws)["id"], "1234");
  ASSERT_FALSE(WriteMsg(*host, MsgPicture, AsBytes(R"({"id":"0"})")));
  EXPECT_EQ(NextJSON(ws)["id"], "0");
}

TEST_F(Viewer, SocketMessageOverOneFrameClosesThatSocket) {
  Start();
  auto host = Attach();
  WebSocketPtr ws = Connect();
  for (int i = 0; i < 3; i++) Next(ws);  // status, hello, picture
  Bytes big(5 + MaxFramePayload + 1, 0);
  (void)ws->SetWriteDeadline(RealClock().Now() + seconds(10));
  (void)ws->WriteMessage(MessageType::kBinary, big);
  (void)ws->SetReadDeadline(RealClock().Now() + seconds(5));
  auto m = ws->ReadMessage();
  while (m) m = ws->ReadMessage();
  auto* ce = As<netutil::CloseError>(m.error());
  ASSERT_NE(ce, nullptr) << m.error().Message();
  EXPECT_EQ(ce->Code(), netutil::kCloseMessageTooBig);
  // The viewer goes on: a new socket is served.
  WebSocketPtr again = Connect();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Next(again).type, MessageType::kText);
}

TEST_F(Viewer, ResumeFoldsAndKeyframeRequest) {
  Start();
  auto host = Attach();
  WebSocketPtr ws = Connect();
  ASSERT_FALSE(ws->WriteMessage(MessageType::kText, AsBytes(R"({"type":"RESUME"})")));
  ASSERT_FALSE(ws->WriteMessage(MessageType::kText, AsBytes(R"({"type":"resume"})")));
  ASSERT_FALSE(ws->WriteMessage(MessageType::kText, AsBytes(R"({"type":"ping"})")));
  for (int i = 0; i < 3; i++) Next(ws);  // status, hello, picture
  // The echo of a window choice comes after both resumes were handled.
  Bytes sel{MsgSelectWindow, 0, 0, 0, 1, '5'};
  ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, sel));
  EXPECT_EQ(NextJSON(ws)["id"], "5");
  EXPECT_EQ(HostRead(*host).type, MsgSelectWindow);
  auto chan = viewer_->ResumeRequested();
  EXPECT_TRUE(chan.TryRecv());
  viewer_->AskKeyframe();
  Msg caps = HostRead(*host);
  EXPECT_EQ(caps.type, MsgCapabilities);
  EXPECT_EQ(S(caps.payload), R"({"protocol_version":2,"role":"viewer","codecs":["h264","jpeg"]})");
  EXPECT_FALSE(chan.TryRecv());
}

TEST_F(Viewer, HTTPRoutes) {
  std::atomic<int> ended{0};
  Start();
  viewer_->SetEndHandler([&] { ended++; });
  viewer_->SetHostLabel("  <b>Бухгалтерия</b> ");
  netutil::Client client(std::make_shared<netutil::Transport>(netutil::Transport::Options{}),
                         seconds(10));
  auto get = [&](std::string method, std::string path, netutil::Header h = {}) {
    auto req =
        netutil::NewRequest(method, viewer_->URL().substr(0, viewer_->URL().size() - 1) + path);
    EXPECT_TRUE(req);
    req->header = h;
    auto resp = client.Do(Context(), *req);
    EXPECT_TRUE(resp) << resp.error().Message();
    std::string body = resp ? *resp->ReadBody() : "";
    return std::make_pair(resp ? resp->status_code : 0, body);
  };
  auto page = get("GET", "/anything");
  EXPECT_EQ(page.first, 200);
  EXPECT_NE(page.second.find("&lt;b&gt;Бухгалтерия&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.second.find("<b>Бухгалтерия"), std::string::npos);
  EXPECT_NE(page.second.find(fmt::format("ws://127.0.0.1:{}/ws", viewer_->Port())),
            std::string::npos);
  EXPECT_EQ(get("GET", "/end-session"), std::make_pair(405, std::string("method\n")));
  netutil::Header foreign;
  foreign.Set("Origin", "http://evil.example");
  EXPECT_EQ(get("POST", "/end-session", foreign).first, 403);
  EXPECT_EQ(get("GET", "/ws").first, 400);
  EXPECT_EQ(get("POST", "/ws").first, 405);
  EXPECT_EQ(get("GET", "/ws", foreign).first, 403);
  netutil::Header own;
  own.Set("Origin", fmt::format("http://localhost:{}", viewer_->Port()));
  EXPECT_EQ(get("POST", "/end-session", own), std::make_pair(200, std::string(R"({"ok":true})")));
  EXPECT_EQ(get("POST", "/end-session").second, R"({"ok":true})");
  for (int i = 0; i < 500 && ended == 0; i++) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended, 1);
}

// Raw bytes to the viewer's port and everything it answers until it closes.
std::string exchangeRaw(int port, std::string_view raw) {
  auto c = DialTCP(Context(), fmt::format("127.0.0.1:{}", port), seconds(5));
  if (!c) return "dial: " + c.error().Message();
  (void)(*c)->SetDeadline(RealClock().Now() + seconds(5));
  if (Error e = WriteString(**c, raw)) return "write: " + e.Message();
  auto all = ReadAll(**c, 1 << 20);
  return all ? std::string(AsString(*all)) : "read: " + all.error().Message();
}

TEST_F(Viewer, PagePortFollowsTheLoopbackRule) {
  Start();
  const int port = viewer_->Port();
  const std::string own_host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  struct Case {
    std::string name, fields;
    std::string status;
  } cases[] = {
      {"own host", own_host, "200"},
      {"localhost", "Host: localhost\r\n", "200"},
      {"foreign host", "Host: evil.example\r\n", "403"},
      {"own host, then a foreign one", own_host + "Host: evil.example\r\n", "400"},
      {"foreign origin", own_host + "Origin: https://evil.example\r\n", "403"},
      {"two origins",
       own_host + fmt::format("Origin: http://127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\n",
                              port, port),
       "400"},
  };
  for (const auto& c : cases) {
    std::string out =
        exchangeRaw(port, "GET / HTTP/1.1\r\n" + c.fields + "Connection: close\r\n\r\n");
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << ": " << out.substr(0, 200);
    if (c.status != "200") {
      EXPECT_EQ(out.find("QEL Screen"), std::string::npos) << c.name;
    }
  }
}

TEST_F(Viewer, PagePortBoundsFloodsSlowHeadsAndDescriptorShortage) {
  ViewerOptions o;
  o.readTimeout = std::chrono::milliseconds(1500);
  o.idleTimeout = std::chrono::milliseconds(200);
  o.limits = {.total = 12, .per_user = 6};
  Start(std::move(o));
  const int port = viewer_->Port();
  auto own = [&] {
    return exchangeRaw(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
               .rfind("HTTP/1.1 200", 0) == 0;
  };
  const fixtures::FloodCase cases[] = {
      {.name = "another user, half heads", .user = fixtures::kOtherUser, .held = 6},
      {.name = "another user, silent",
       .mode = "silent",
       .user = fixtures::kOtherUser,
       .held = 6,
       .dropped_within = std::chrono::seconds(4)},
      {.name = "this user, half heads",
       .held = 6,
       .own_served = false,
       .dropped_within = std::chrono::seconds(4)},
  };
  EXPECT_EQ(fixtures::RunFloodTable(cases, fmt::format("tcp:127.0.0.1:{}", port), own,
                                    fixtures::OwnFigures),
            "");
  // Clients that arrive while the process has no descriptor left are served once it has.
  if (fixtures::ShortageTestable()) {
    auto left = fixtures::FloodDuringShortage("get", fmt::format("tcp:127.0.0.1:{}", port), 3,
                                              std::chrono::milliseconds(300), seconds(5));
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_EQ(*left, 0);
  }
  EXPECT_TRUE(own());
}

// The end handler may hold the viewer's last owner and let it go: the viewer then ends on the
// handler's own thread without waiting for that thread.
TEST_F(Viewer, AnEndHandlerThatLetsTheViewerGoEndsIt) {
  Start();
  auto gone = std::make_shared<Signal>();
  std::shared_ptr<LocalViewer> owner = std::move(viewer_);
  std::weak_ptr<LocalViewer> weak = owner;
  std::string url = owner->URL();
  auto holder = std::make_shared<std::shared_ptr<LocalViewer>>(std::move(owner));
  (*holder)->SetEndHandler([holder, gone] {
    holder->reset();
    gone->Close();
  });
  netutil::Client client(std::make_shared<netutil::Transport>(netutil::Transport::Options{}),
                         seconds(10));
  auto req = netutil::NewRequest("POST", url + "end-session");
  auto resp = client.Do(Context(), *req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  ASSERT_TRUE(gone->WaitFor(seconds(10)));
  EXPECT_TRUE(weak.expired());
}

TEST(ViewerPage, TheTemplateParsesAndABrokenOneIsRefused) {
  EXPECT_FALSE(CheckPageTemplate(assets::viewer_html));
  for (const char* broken : {"<title>{{#Title}}</title>", "<b>{{/Title}}</b>", "{{Title"}) {
    Error bad = CheckPageTemplate(broken);
    ASSERT_TRUE(bad) << broken;
    EXPECT_TRUE(bad.Message().starts_with("viewer page template: ")) << bad.Message();
  }
  std::string page = RenderViewerPage("<PC>", 1234, "");
  EXPECT_NE(page.find("&lt;PC&gt;"), std::string::npos);
  EXPECT_NE(page.find("ws://127.0.0.1:1234/ws"), std::string::npos);
}

TEST_F(Viewer, ForeignUserIsRefusedBeforeAnythingChanges) {
  std::atomic<int> ended{0};
  ViewerOptions o;
  o.admit = [](const Addr&, const Addr&) { return false; };
  Start(std::move(o));
  viewer_->SetEndHandler([&] { ended++; });
  netutil::Client client(std::make_shared<netutil::Transport>(netutil::Transport::Options{}),
                         seconds(10));
  auto req = netutil::NewRequest("POST", viewer_->URL() + "end-session");
  auto resp = client.Do(Context(), *req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 403);
  netutil::Dialer d;
  auto r = d.Dial(Context(), fmt::format("ws://127.0.0.1:{}/ws", viewer_->Port()));
  EXPECT_FALSE(r);
  EXPECT_EQ(ended, 0);
}

TEST_F(Viewer, SilentStreamIsDroppedAfter15s) {
  FakeClock clock;
  ViewerOptions o;
  o.clock = &clock;
  Start(std::move(o));
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  auto host = Attach(done);
  for (int i = 0; i < 7; i++) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    ASSERT_FALSE(WriteMsg(*host, MsgHostStatus, EncodeHostStatus("live", "", "")));
    clock.Advance(seconds(2));
  }
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);  // 14 s: still attached
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(2));
  ASSERT_EQ(result.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_FALSE(viewer_->HasStream());
}

TEST_F(Viewer, HeldStreamStays) {
  FakeClock clock;
  ViewerOptions o;
  o.clock = &clock;
  Start(std::move(o));
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  auto host = Attach(done);
  ASSERT_FALSE(WriteMsg(*host, MsgFrame, Bytes{0, 2, 0, 2, 1}));
  // Fake time must not run ahead of the relay noting the frame.
  for (int i = 0; i < 2500 && !viewer_->Healthy(); i++) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(viewer_->Healthy());
  StreamStatsMessage held{.Backend = "gdi", .Held = true};
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    ASSERT_FALSE(WriteMsg(*host, MsgStreamStats, EncodeStreamStats(held)));
    clock.Advance(seconds(2));
  }
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
}

// The sizes of the messages handed back to a decoder.
struct handedBack {
  std::mutex mu;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> Sizes() {
    std::lock_guard lk(mu);
    return sizes;
  }
};

// A decoder that gives a picture only from the n-th frame on.
class fakeDecoder final : public PixelDecoder {
 public:
  explicit fakeDecoder(int pictureFrom, std::shared_ptr<handedBack> back = nullptr)
      : from_(pictureFrom), back_(std::move(back)) {}
  void GiveBack(Bytes msg) override {
    if (!back_) return;
    std::lock_guard lk(back_->mu);
    back_->sizes.push_back(msg.size());
  }
  std::optional<Bytes> Frame(ByteView) override {
    if (++n_ < from_) return std::nullopt;
    saw_ = true;
    Bytes m{30, 0, 2, 0, 2};
    for (int i = 0; i < 16; i++) m.push_back(static_cast<std::uint8_t>(n_));
    return m;
  }
  std::optional<FirstWait> TakeFirstWait() override {
    if (!saw_ || told_) return std::nullopt;
    told_ = true;
    return FirstWait{"fake", from_ - 1};
  }
  void Close() override {}

 private:
  int from_, n_ = 0;
  bool saw_ = false, told_ = false;
  std::shared_ptr<handedBack> back_;
};

Bytes h264Frame(std::int64_t ts = 0) {
  FrameV2Meta meta{.Seq = 1, .Codec = "h264", .Width = 2, .Height = 2, .TimestampUS = ts};
  return EncodeFrameV2(Bytes{0, 0, 0, 1, 0x41}, meta);
}

TEST_F(Viewer, PixelModeAsksForKeyframesWhileBlind) {
  ViewerOptions o;
  o.newDecoder = [] { return std::make_unique<fakeDecoder>(1000); };
  o.decodeLogDir = ::testing::TempDir();
  Start(std::move(o));
  auto host = Attach();
  WebSocketPtr ws = Connect("?pixels=1");
  for (int i = 0; i < 3; i++) Next(ws);
  for (int i = 1; i <= 45; i++) ASSERT_FALSE(WriteMsg(*host, MsgFrameV2, h264Frame()));
  // Frames 15 and 45 ask for a key frame; nothing reaches the socket.
  EXPECT_EQ(HostRead(*host).type, MsgCapabilities);
  EXPECT_EQ(HostRead(*host).type, MsgCapabilities);
  (void)ws->SetReadDeadline(RealClock().Now() + 100ms);
  EXPECT_FALSE(ws->ReadMessage());
}

TEST_F(Viewer, PixelModeSendsPixelsWithDelayAndReportsFirstPicture) {
  ViewerOptions o;
  auto back = std::make_shared<handedBack>();
  o.newDecoder = [back] { return std::make_unique<fakeDecoder>(3, back); };
  o.decodeLogDir = ::testing::TempDir();
  Start(std::move(o));
  auto host = Attach();
  WebSocketPtr ws = Connect("?pixels=1");
  for (int i = 0; i < 3; i++) Next(ws);
  std::int64_t nowUS = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  ASSERT_FALSE(WriteMsg(*host, MsgFrameV2, h264Frame()));
  ASSERT_FALSE(WriteMsg(*host, MsgFrameV2, h264Frame()));
  ASSERT_FALSE(WriteMsg(*host, MsgFrameV2, h264Frame(nowUS)));
  Msg wait = HostRead(*host);
  EXPECT_EQ(wait.type, MsgDecoderWait);
  EXPECT_EQ(S(wait.payload), "fake 2");
  netutil::Message px = Next(ws);
  ASSERT_EQ(px.data.size(), 5u + 16 + 4);  // the first timestamp sets the base: delay 0
  EXPECT_EQ(px.data[0], 30);
  EXPECT_EQ(GetU32(px.data, 21), 0u);
  // Once written, the message goes back to the decoder for its memory.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (back->Sizes().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(back->Sizes(), std::vector<std::size_t>{5u + 16 + 4});
}

TEST_F(Viewer, TextureModeSendsRingNotes) {
  ViewerOptions o;
  auto back = std::make_shared<handedBack>();
  o.newDecoder = [back] { return std::make_unique<fakeDecoder>(1, back); };
  o.decodeLogDir = ::testing::TempDir();
  Start(std::move(o));
  auto host = Attach();
  WebSocketPtr ws = Connect("?pixels=1&texture=1");
  for (int i = 0; i < 3; i++) Next(ws);
  ASSERT_FALSE(WriteMsg(*host, MsgFrameV2, h264Frame()));
  netutil::Message note = Next(ws);
  ASSERT_EQ(note.data.size(), 18u);
  EXPECT_EQ(note.data[0], 31);
  std::uint32_t seq = GetU32(note.data, 5);
  EXPECT_EQ(note.data[9], 0);
  EXPECT_EQ(GetU32(note.data, 14), 64u);  // 2 × 2 × 4 rounded up to 64
  auto m = platform::SharedMemory::Open(shmSectionName(seq), true);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Size(), 256u);
  EXPECT_EQ((*m)->Data()[0], 1);
  // The pixels went back as soon as they were copied into the ring, before the note was sent.
  ASSERT_FALSE(back->Sizes().empty());
  EXPECT_EQ(back->Sizes()[0], 5u + 16);
  // "pixels" turns the notes off: raw pixels follow.
  ASSERT_FALSE(ws->WriteMessage(MessageType::kText, AsBytes(R"({"type":"Pixels"})")));
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(WriteMsg(*host, MsgFrameV2, h264Frame()));
  EXPECT_EQ(Next(ws).data[0], 30);
}

}  // namespace
}  // namespace qel::screen
