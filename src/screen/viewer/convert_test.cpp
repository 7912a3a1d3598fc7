#include "screen/viewer/convert.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"

namespace qel::screen {
namespace {

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
std::string S(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(HostMessageToBrowser, TextConversions) {
  Bytes ack3{0, 0, 1};
  Bytes meta14(14, 0);
  // File meta whose name length runs past the payload keeps its numbers, loses the name.
  Bytes metaLong{1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 20, 'a'};
  Bytes print{1, 0, 0, 10, 'b', 'a', 'd'};
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes payload;
    std::string want;
  } cases[] = {
      {"short ack", MsgFileAck, ack3,
       R"({"type":"file_ack","id":0,"status":4,"reason":"short ack"})"},
      {"ack", MsgFileAck, Bytes{0, 0, 0, 5, 3, 0, 2, 'o', 'k'},
       R"({"type":"file_ack","id":5,"status":3,"reason":"ok"})"},
      {"windows, bad json", MsgWindows, B("{not json"), R"({"type":"windows","windows":[]})"},
      {"windows", MsgWindows, B(R"({"windows":[{"id":"1","title":"a"}]})"),
       R"({"type":"windows","windows":[{"id":"1","title":"a"}]})"},
      {"start menu missing key", MsgStartMenu, B("{}"), R"({"type":"start_menu","apps":[]})"},
      {"file meta, 14 bytes", MsgFileMeta, meta14,
       R"({"type":"file_meta","direction":0,"id":0,"size":0,"name":""})"},
      {"file meta, name past end", MsgFileMeta, metaLong,
       R"({"type":"file_meta","direction":1,"id":7,"size":9,"name":""})"},
      {"file chunk short", MsgFileChunk, Bytes{1, 2},
       R"({"type":"file_chunk","id":0,"offset":0,"data":null})"},
      {"file chunk", MsgFileChunk, Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 8, 'h', 'i'},
       R"({"type":"file_chunk","id":2,"offset":8,"data":"aGk="})"},
      {"print status cut", MsgPrintStatus, print,
       R"({"type":"print_status","ok":true,"on":false,"error":"bad"})"},
      {"print status short", MsgPrintStatus, Bytes{1, 1},
       R"({"type":"print_status","ok":false,"on":false,"error":""})"},
      {"hello short", MsgHello, Bytes{1}, R"({"type":"hello","w":0,"h":0,"shm_prefix":"P"})"},
      {"hello", MsgHello, Bytes{7, 128, 4, 56},
       R"({"type":"hello","w":1920,"h":1080,"shm_prefix":"P"})"},
      {"picture without id", MsgPicture, B("{}"), R"({"type":"picture","id":""})"},
      {"host status bad json", MsgHostStatus, B("x"),
       R"({"type":"host_status","state":"","desktop":"","hint":""})"},
      {"file offer short", MsgFileOffer, Bytes{0, 1},
       R"({"type":"file_offer","gen":0,"files":[]})"},
      {"file list", MsgFileList, EncodeFileList({{"a.txt", 3}}),
       R"({"type":"file_list","files":[{"name":"a.txt","size":3}]})"},
      {"policy", MsgPolicy, EncodePolicy("upload", 100, "txt"),
       R"({"type":"policy","file_transfer":"upload","max_file_bytes":100,"allowed_extensions":"txt"})"},
      {"cursor without png", MsgCursor, EncodeCursorMessage({.Kind = 1, .CSS = "text"}),
       R"({"type":"cursor","kind":1,"css":"text"})"},
      {"cursor with png", MsgCursor,
       EncodeCursorMessage({.Kind = 15, .CSS = "default", .PNG = "AA==", .HotX = 0, .HotY = 3}),
       R"({"type":"cursor","kind":15,"css":"default","png":"AA==","hot_x":0,"hot_y":3})"},
  };
  for (const Case& c : cases) {
    BrowserMessage m = HostMessageToBrowser(c.type, c.payload, "P");
    EXPECT_EQ(m.kind, BrowserMessage::Kind::kText) << c.name;
    EXPECT_EQ(S(m.data), c.want) << c.name;
  }
}

TEST(HostMessageToBrowser, ClipboardIsCut) {
  std::string text(300000, 'x');
  BrowserMessage m = HostMessageToBrowser(MsgClipboard, AsBytes(text), "");
  std::string want = R"({"type":"clipboard","text":")" + std::string(262144, 'x') + "\"}";
  EXPECT_EQ(S(m.data), want);
}

TEST(HostMessageToBrowser, BinaryAndDropped) {
  BrowserMessage f = HostMessageToBrowser(MsgFrame, Bytes{0, 2, 0, 3, 0xff, 0xd8}, "");
  EXPECT_EQ(f.kind, BrowserMessage::Kind::kBinary);
  EXPECT_EQ(f.data, (Bytes{1, 0, 2, 0, 3, 0xff, 0xd8}));
  EXPECT_EQ(HostMessageToBrowser(MsgFrame, Bytes{1, 2}, "").data, (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(HostMessageToBrowser(MsgFrameRects, Bytes{9, 8}, "").data, (Bytes{25, 9, 8}));
  FrameV2Meta meta{.Seq = 3, .Codec = "h264", .Width = 64, .Height = 32, .Keyframe = true};
  Bytes sample{0, 0, 0, 1, 0x65};
  BrowserMessage v = HostMessageToBrowser(MsgFrameV2, EncodeFrameV2(sample, meta), "");
  EXPECT_EQ(v.data, EncodeBrowserFrameV2(sample, meta));
  for (std::uint8_t t :
       {2, 3, 5, 7, 9, 14, 16, 17, 24, 27, 30, 31, 32, 34, 35, 37, 38, 39, 42, 43, 44, 45})
    EXPECT_EQ(HostMessageToBrowser(t, Bytes{1, 2, 3}, "").kind, BrowserMessage::Kind::kNone)
        << int(t);
  EXPECT_EQ(HostMessageToBrowser(MsgPrintPage, Bytes{1, 2}, "").kind, BrowserMessage::Kind::kNone);
}

TEST(KeepPictureTarget, Rules) {
  EXPECT_EQ(keepPictureTarget(R"({"type":"picture","id":""})", "1234"),
            R"({"type":"picture","id":"1234"})");
  EXPECT_EQ(keepPictureTarget(R"({"type":"host_status","state":"picture","desktop":"","hint":""})",
                              "1234"),
            R"({"type":"host_status","state":"picture","desktop":"1234","hint":""})");
  std::string other = R"({"type":"host_status","state":"live","desktop":"","hint":""})";
  EXPECT_EQ(keepPictureTarget(other, "1234"), other);
  EXPECT_EQ(keepPictureTarget(R"({"type":"picture","id":"9"})", ""),
            R"({"type":"picture","id":"9"})");
  EXPECT_EQ(keepPictureTarget("not json", "1"), "not json");
}

}  // namespace
}  // namespace qel::screen
