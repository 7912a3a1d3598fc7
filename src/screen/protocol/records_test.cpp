#include "screen/protocol/records.h"
#include "screen/protocol/types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>

#include "base/clock.h"

namespace qel::screen {
namespace {

std::string S(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(Records, GoldenPayloads) {
  FakeClock clock;
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  } cases[] = {
      {"host status, all", EncodeHostStatus("picture", "1234", "окно свернуто"),
       R"({"state":"picture","desktop":"1234","hint":"окно свернуто"})"},
      {"host status, state only", EncodeHostStatus("", "", ""), R"({"state":""})"},
      {"capabilities, version 0 written as 2",
       EncodeCapabilities({.Role = "viewer", .Codecs = {"h264", "jpeg"}}),
       R"({"protocol_version":2,"role":"viewer","codecs":["h264","jpeg"]})"},
      {"capabilities, version 3 kept", EncodeCapabilities({.ProtocolVersion = 3}),
       R"({"protocol_version":3})"},
      {"capabilities, full",
       EncodeCapabilities({.ProtocolVersion = 2,
                           .Role = "host",
                           .Codecs = {"jpeg"},
                           .CaptureBackends = {"dxgi", "gdi"},
                           .Features = {"jpeg_rects", "cad"},
                           .SelectedBackend = "dxgi",
                           .SelectedCodec = "jpeg"}),
       R"({"protocol_version":2,"role":"host","codecs":["jpeg"],"capture_backends":["dxgi","gdi"],)"
       R"("features":["jpeg_rects","cad"],"selected_backend":"dxgi","selected_codec":"jpeg"})"},
      {"input ack, zero fields left out",
       EncodeInputAck({.Seq = 0, .Applied = false, .Timestamp = 1700000000123}, clock),
       R"({"seq":0,"applied":false,"timestamp_ms":1700000000123})"},
      {"input ack, full",
       EncodeInputAck({.Seq = 18446744073709551615ull,
                       .Applied = true,
                       .X = -5,
                       .Y = 7,
                       .Reason = "blocked",
                       .Timestamp = 1},
                      clock),
       R"({"seq":18446744073709551615,"applied":true,"x":-5,"y":7,"reason":"blocked","timestamp_ms":1})"},
      {"stream stats, held",
       EncodeStreamStats({.Backend = "dxgi",
                          .Codec = "jpeg",
                          .FrameWidth = 1280,
                          .FrameHeight = 720,
                          .JPEGQuality = 78,
                          .TargetFPS = 24,
                          .Held = true}),
       R"({"backend":"dxgi","codec":"jpeg","frame_width":1280,"frame_height":720,"jpeg_quality":78,)"
       R"("target_fps":24,"actual_fps":0.0,"mbps":0.0,"avg_frame_kb":0.0,"capture_ms":0.0,)"
       R"("resize_ms":0.0,"encode_ms":0.0,"send_ms":0.0,"held":true})"},
      {"stream stats, report",
       EncodeStreamStats({.Backend = "", .ActualFPS = 23.5, .Mbps = 1.25, .Skipped = 3}),
       R"({"backend":"","frame_width":0,"frame_height":0,"jpeg_quality":0,"target_fps":0,)"
       R"("actual_fps":23.5,"mbps":1.25,"avg_frame_kb":0.0,"capture_ms":0.0,"resize_ms":0.0,)"
       R"("encode_ms":0.0,"send_ms":0.0,"skipped":3})"},
      {"cursor, name from kind", EncodeCursorMessage({.Kind = 6}),
       R"({"kind":6,"css":"ew-resize"})"},
      {"cursor, unknown kind", EncodeCursorMessage({.Kind = 15, .PNG = "iVBO", .HotX = 3}),
       R"({"kind":15,"css":"default","png":"iVBO","hot_x":3})"},
      {"cursor, own name", EncodeCursorMessage({.Kind = 1, .CSS = "text", .HotY = 9}),
       R"({"kind":1,"css":"text","hot_y":9})"},
      {"no windows", EncodeWindowList({}), R"({"windows":[]})"},
      {"windows",
       EncodeWindowList({{.ID = "655362", .Title = "Блокнот", .App = "notepad"},
                         {.ID = "1", .Title = "", .Icon = "AAAA"}}),
       R"({"windows":[{"id":"655362","title":"Блокнот","app":"notepad"},{"id":"1","title":"","icon":"AAAA"}]})"},
      {"no apps", EncodeStartMenu({}), R"({"apps":[]})"},
      {"apps", EncodeStartMenu({{.Name = "Paint", .Path = "C:\\x\\Paint.lnk"}}),
       R"({"apps":[{"name":"Paint","path":"C:\\x\\Paint.lnk"}]})"},
      {"picture", EncodePicture(0), R"({"id":"0"})"},
      {"picture, handle", EncodePicture(18446744073709551615ull),
       R"({"id":"18446744073709551615"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(S(c.got), c.want) << c.name;
}

// Every field set: each record's whole text, and read back into the same record.
TEST(Records, EveryFieldBothWays) {
  FakeClock clock;
  HostStatus hs{.State = "secure_desktop", .Desktop = "Winlogon", .Hint = "Экран блокировки"};
  EXPECT_EQ(S(EncodeHostStatus(hs.State, hs.Desktop, hs.Hint)),
            R"({"state":"secure_desktop","desktop":"Winlogon","hint":"Экран блокировки"})");
  EXPECT_EQ(DecodeHostStatus(EncodeHostStatus(hs.State, hs.Desktop, hs.Hint)), hs);

  InputAck ack{.Seq = 9,
               .Applied = true,
               .X = -9223372036854775807 - 1,
               .Y = 9223372036854775807,
               .Reason = "secure desktop",
               .Timestamp = -1};
  Bytes ackb = EncodeInputAck(ack, clock);
  EXPECT_EQ(S(ackb), R"({"seq":9,"applied":true,"x":-9223372036854775808,"y":9223372036854775807,)"
                     R"("reason":"secure desktop","timestamp_ms":-1})");
  EXPECT_EQ(DecodeInputAck(ackb), ack);

  StreamStatsMessage st{.Backend = "mirror",
                        .Codec = "h264",
                        .FrameWidth = 1920,
                        .FrameHeight = 1080,
                        .JPEGQuality = 60,
                        .TargetFPS = 15,
                        .ActualFPS = 14.97,
                        .Mbps = 3.21,
                        .AvgFrameKB = 1e-7,
                        .CaptureMS = 4.5,
                        .ResizeMS = 0.01,
                        .EncodeMS = 1e21,
                        .SendMS = -1.5,
                        .Skipped = 2,
                        .Held = true};
  Bytes stb = EncodeStreamStats(st);
  EXPECT_EQ(S(stb), R"({"backend":"mirror","codec":"h264","frame_width":1920,"frame_height":1080,)"
                    R"("jpeg_quality":60,"target_fps":15,"actual_fps":14.97,"mbps":3.21,)"
                    R"("avg_frame_kb":1e-07,"capture_ms":4.5,"resize_ms":0.01,"encode_ms":1e+21,)"
                    R"("send_ms":-1.5,"skipped":2,"held":true})");
  EXPECT_EQ(DecodeStreamStats(stb), st);

  CursorMessage cur{.Kind = 255, .CSS = "grab", .PNG = "iVBORw==", .HotX = -1, .HotY = 31};
  Bytes curb = EncodeCursorMessage(cur);
  EXPECT_EQ(S(curb), R"({"kind":255,"css":"grab","png":"iVBORw==","hot_x":-1,"hot_y":31})");
  EXPECT_EQ(DecodeCursorMessage(curb), cur);

  FrameV2Meta meta{.Seq = 18446744073709551615ull,
                   .Codec = "h264",
                   .Width = 0,
                   .Height = -1,
                   .ViewW = 2,
                   .ViewH = 3,
                   .Backend = "x11",
                   .Keyframe = false,
                   .TimestampUS = 1700000000000000,
                   .AvcCodec = "avc1.640028",
                   .AvcC = "AWQAKP/h"};
  Bytes fb = EncodeFrameV2({}, meta);
  EXPECT_EQ(S(Bytes(fb.begin() + 2, fb.end())),
            R"({"seq":18446744073709551615,"codec":"h264","width":0,"height":-1,"view_w":2,)"
            R"("view_h":3,"backend":"x11","timestamp_us":1700000000000000,)"
            R"("avc_codec":"avc1.640028","avcc":"AWQAKP/h"})");
  EXPECT_EQ(DecodeFrameV2(fb).meta, meta);
  // Empty optional fields of the head are left out; the four always written stay.
  Bytes empty = EncodeFrameV2({}, {});
  EXPECT_EQ(S(Bytes(empty.begin() + 2, empty.end())),
            R"({"seq":0,"codec":"","width":0,"height":0})");

  // Text escapes and invalid UTF-8 as the writer makes them.
  EXPECT_EQ(S(EncodeHostStatus("a\"b\\c\n\x01", std::string("\xff", 1), "")),
            "{\"state\":\"a\\\"b\\\\c\\n\\u0001\",\"desktop\":\"\xef\xbf\xbd\"}");
}

TEST(Records, InputAckFillsInTheTime) {
  FakeClock clock;
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
          .count();
  InputAck a = DecodeInputAck(EncodeInputAck({.Seq = 4, .Applied = true}, clock));
  EXPECT_EQ(a.Seq, 4u);
  EXPECT_TRUE(a.Applied);
  EXPECT_EQ(a.Timestamp, now);
}

TEST(Records, FrameV2Envelope) {
  FrameV2Meta meta{.Seq = 7,
                   .Codec = "h264",
                   .Width = 1920,
                   .Height = 1088,
                   .ViewW = 1920,
                   .ViewH = 1080,
                   .Keyframe = true,
                   .AvcCodec = "avc1.42c028",
                   .AvcC = "AUIA"};
  Bytes sample{0, 0, 0, 2, 0x65, 0x88};
  Bytes b = EncodeFrameV2(sample, meta);
  std::string head =
      R"({"seq":7,"codec":"h264","width":1920,"height":1088,"view_w":1920,"view_h":1080,)"
      R"("keyframe":true,"avc_codec":"avc1.42c028","avcc":"AUIA"})";
  Bytes want{static_cast<std::uint8_t>(head.size() >> 8), static_cast<std::uint8_t>(head.size())};
  want.insert(want.end(), head.begin(), head.end());
  want.insert(want.end(), sample.begin(), sample.end());
  EXPECT_EQ(b, want);

  Bytes browser = EncodeBrowserFrameV2(sample, meta);
  ASSERT_EQ(browser.size(), want.size() + 1);
  EXPECT_EQ(browser[0], 20);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), browser.begin() + 1));

  FrameV2 f = DecodeFrameV2(b);
  EXPECT_EQ(f.meta, meta);
  EXPECT_EQ(Bytes(f.sample.begin(), f.sample.end()), sample);
}

TEST(Records, FrameV2ShortAndBadInput) {
  Bytes good = EncodeFrameV2(Bytes{1, 2, 3}, {.Seq = 1, .Codec = "h264"});
  // Every prefix shorter than the head gives a zero head and no sample.
  std::size_t head_end = 2 + ((std::size_t{good[0]} << 8) | good[1]);
  for (std::size_t n = 0; n < head_end; ++n) {
    FrameV2 f = DecodeFrameV2(ByteView(good).first(n));
    EXPECT_EQ(f.meta, FrameV2Meta{}) << n;
    EXPECT_TRUE(f.sample.empty()) << n;
  }
  // A head that is not JSON still yields the sample.
  Bytes bad{0, 3, 'x', 'y', 'z', 9, 8};
  FrameV2 f = DecodeFrameV2(bad);
  EXPECT_EQ(f.meta, FrameV2Meta{});
  EXPECT_EQ(Bytes(f.sample.begin(), f.sample.end()), (Bytes{9, 8}));
}

TEST(Records, FrameV2HeadIsCutAt65535Bytes) {
  FrameV2Meta meta{.Codec = "h264", .AvcC = std::string(70000, 'A')};
  Bytes sample{5, 5};
  Bytes b = EncodeFrameV2(sample, meta);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(b.size(), 2u + 65535u + sample.size());
}

TEST(Records, CursorDecoding) {
  struct Case {
    Bytes in;
    std::uint8_t kind;
    std::string css;
  } cases[] = {
      {{5}, 5, "nesw-resize"},
      {{}, 0, "default"},
      {Bytes{'{', '"', 'k', 'i', 'n', 'd', '"', ':', '1', '}'}, 1, "text"},
      {Bytes{'{', 'x'}, '{', "default"},  // not JSON: its first byte is the kind
      {{13, 1, 2}, 13, "none"},
      {{200}, 200, "default"},
  };
  for (const auto& c : cases) {
    CursorMessage m = DecodeCursorMessage(c.in);
    EXPECT_EQ(m.Kind, c.kind) << S(c.in);
    EXPECT_EQ(m.CSS, c.css) << S(c.in);
  }
  CursorMessage round = DecodeCursorMessage(
      EncodeCursorMessage({.Kind = 15, .CSS = "url", .PNG = "iVBO", .HotX = 4, .HotY = 5}));
  EXPECT_EQ(round, (CursorMessage{.Kind = 15, .CSS = "url", .PNG = "iVBO", .HotX = 4, .HotY = 5}));
}

TEST(Records, ReadingRules) {
  // Keys in any case, unknown keys ignored.
  Capabilities c = DecodeCapabilities(AsBytes(
      R"({"Protocol_Version":2,"ROLE":"host","Codecs":["jpeg"],"extra":{"a":1},"selected_codec":"jpeg"})"));
  EXPECT_EQ(
      c, (Capabilities{
             .ProtocolVersion = 2, .Role = "host", .Codecs = {"jpeg"}, .SelectedCodec = "jpeg"}));
  // A field of the wrong type stays zero; the others are read.
  StreamStatsMessage s = DecodeStreamStats(AsBytes(
      R"({"backend":7,"codec":"h264","frame_width":"1280","actual_fps":12,"held":1,"skipped":2.5,"mbps":0.5})"));
  EXPECT_EQ(s, (StreamStatsMessage{.Codec = "h264", .ActualFPS = 12, .Mbps = 0.5}));
  // Not an object, or not JSON at all: all zero.
  for (const char* in : {"", "null", "[1,2]", "\"state\"", "{\"state\":", "garbage"}) {
    EXPECT_EQ(DecodeHostStatus(AsBytes(in)), HostStatus{}) << in;
    EXPECT_EQ(DecodeInputAck(AsBytes(in)), InputAck{}) << in;
    EXPECT_EQ(DecodeCapabilities(AsBytes(in)), Capabilities{}) << in;
    EXPECT_EQ(DecodeStreamStats(AsBytes(in)), StreamStatsMessage{}) << in;
  }
  // Out-of-range integers stay zero.
  InputAck a = DecodeInputAck(AsBytes(R"({"seq":-1,"applied":true,"x":1e3})"));
  EXPECT_EQ(a, (InputAck{.Applied = true}));
  CursorMessage k = DecodeCursorMessage(AsBytes(R"({"kind":300})"));
  EXPECT_EQ(k.Kind, 0);
  EXPECT_EQ(k.CSS, "default");
}

TEST(Records, RoundTrips) {
  HostStatus hs{"secure_desktop", "Winlogon", "Экран блокировки"};
  EXPECT_EQ(DecodeHostStatus(EncodeHostStatus(hs.State, hs.Desktop, hs.Hint)), hs);
  StreamStatsMessage st{.Backend = "mirror",
                        .Codec = "h264",
                        .FrameWidth = 1920,
                        .FrameHeight = 1080,
                        .JPEGQuality = 60,
                        .TargetFPS = 15,
                        .ActualFPS = 14.97,
                        .Mbps = 3.21,
                        .AvgFrameKB = 26.8,
                        .CaptureMS = 4.5,
                        .ResizeMS = 0.01,
                        .EncodeMS = 9.87,
                        .SendMS = 1.5,
                        .Skipped = 2};
  EXPECT_EQ(DecodeStreamStats(EncodeStreamStats(st)), st);
  Capabilities caps{.ProtocolVersion = 2,
                    .Role = "host",
                    .Codecs = {"h264", "jpeg"},
                    .CaptureBackends = {"dxgi"},
                    .Features = {"cad"},
                    .SelectedBackend = "dxgi",
                    .SelectedCodec = "h264"};
  EXPECT_EQ(DecodeCapabilities(EncodeCapabilities(caps)), caps);
}

TEST(Records, SelectWindow) {
  struct Case {
    const char* in;
    std::uint64_t want;
  } cases[] = {
      {" 1234 ", 1234},
      {"1234", 1234},
      {"\t42\n", 42},
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {"12ab", 0},
      {"-5", 0},
      {"+5", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeSelectWindow(AsBytes(c.in)), c.want) << c.in;
}

TEST(Records, PictureSizePayloads) {
  EXPECT_EQ(EncodeHello(1920, 1080), (Bytes{0x07, 0x80, 0x04, 0x38}));
  Bytes jpeg{0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(EncodeJPEGFrame(640, 480, jpeg),
            (Bytes{0x02, 0x80, 0x01, 0xE0, 0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_EQ(MaxJPEGFramePayload, 8387584u);
}

TEST(Records, ArbitraryInputStaysInBounds) {
  std::mt19937 rng(5);
  const std::string pieces[] = {"{", "}", "\"kind\"", ":", "1", ",", "\"", "[", "]", "x", "\\"};
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    int parts = static_cast<int>(rng() % 12);
    for (int i = 0; i < parts; ++i) s += pieces[rng() % std::size(pieces)];
    auto buf = std::make_unique<std::uint8_t[]>(s.size() + 1);
    std::copy(s.begin(), s.end(), buf.get());
    ByteView b(buf.get(), s.size());
    (void)DecodeHostStatus(b);
    (void)DecodeCapabilities(b);
    (void)DecodeInputAck(b);
    (void)DecodeStreamStats(b);
    (void)DecodeCursorMessage(b);
    (void)DecodeSelectWindow(b);
    FrameV2 f = DecodeFrameV2(b);
    EXPECT_LE(f.sample.size(), b.size());
  }
}

}  // namespace
}  // namespace qel::screen
