#include "screen/protocol/layouts.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes cat(Bytes a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Layouts, GoldenPayloads) {
  struct Case {
    const char* name;
    Bytes got, want;
  } cases[] = {
      {"monitors",
       EncodeMonitors(
           {{.Index = 0, .X = 0, .Y = 0, .Width = 1920, .Height = 1080, .DPI = 0, .Primary = true},
            {.Index = 1,
             .X = -1280,
             .Y = 120,
             .Width = 1280,
             .Height = 1024,
             .DPI = 144,
             .Selected = true}}),
       B({2,                                                                           //
          0, 0,    0,    0,    0,    0, 0, 0, 0,   0x07, 0x80, 0x04, 0x38, 0, 96,  1,  //
          1, 0xFF, 0xFF, 0xFB, 0x00, 0, 0, 0, 120, 0x05, 0x00, 0x04, 0x00, 0, 144, 2})},
      {"no monitors", EncodeMonitors({}), B({0})},
      {"policy", EncodePolicy("both", 1048576, ".txt,.pdf"),
       cat(cat(B({4}), "both"), cat(B({0, 0, 0, 0, 0, 0x10, 0, 0, 0, 9}), ".txt,.pdf"))},
      {"policy, negative size", EncodePolicy("off", -1, ""),
       cat(cat(B({3}), "off"), B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))},
      {"file list", EncodeFileList({{"a.txt", 5}, {"б", 0x0102030405}}),
       cat(cat(cat(B({0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 5}), "a.txt"),
               B({0, 0, 0, 1, 2, 3, 4, 5, 0, 2})),
           "б")},
      {"file offer", EncodeFileOffer(0x01020304, {{"x", 1}}),
       cat(B({1, 2, 3, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), "x")},
      {"file dir",
       EncodeFileDir("C:\\Users", {{.Name = "docs", .Dir = true, .Modified = 1700000000},
                                   {.Name = "C:", .Drive = true},
                                   {.Name = "f", .Size = 3, .Modified = -1}}),
       cat(cat(cat(cat(cat(cat(cat(B({0, 8}), "C:\\Users"), B({0, 3})),
                           B({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x65, 0x53, 0xF1, 0, 0, 4})),
                       "docs"),
                   cat(B({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), "C:")),
               B({0, 0, 0, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,
                  1})),
           "f")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Layouts, MonitorsLimits) {
  std::vector<DisplayInfo> many(300, DisplayInfo{.Width = 10, .Height = 10});
  Bytes b = EncodeMonitors(many);
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(b.size(), 1u + 255u * 16u);
  auto back = DecodeMonitors(b);
  ASSERT_EQ(back.size(), 255u);
  EXPECT_EQ(back[0].DPI, 96);

  std::vector<DisplayInfo> two{
      {.Index = 0, .X = -1920, .Y = -5, .Width = 1920, .Height = 1080, .DPI = 96, .Primary = true},
      {.Index = 1, .Width = 2560, .Height = 1440, .DPI = 120, .Selected = true}};
  Bytes enc = EncodeMonitors(two);
  EXPECT_EQ(DecodeMonitors(enc), two);
  // One byte short of 1 + 16 x count, or count 0: no displays.
  EXPECT_TRUE(DecodeMonitors(ByteView(enc).first(enc.size() - 1)).empty());
  EXPECT_TRUE(DecodeMonitors(B({0, 1, 2, 3})).empty());
  EXPECT_TRUE(DecodeMonitors({}).empty());
}

TEST(Layouts, PolicyLimitsAndShortInput) {
  std::string mode40(40, 'm');
  Bytes b = EncodePolicy(mode40, 5, std::string(2000, 'e'));
  EXPECT_EQ(b[0], 32);
  PolicyPayload p = DecodePolicy(b);
  EXPECT_EQ(p.Mode, std::string(32, 'm'));
  EXPECT_EQ(p.MaxBytes, 5);
  EXPECT_EQ(p.Extensions, std::string(1024, 'e'));

  EXPECT_EQ(DecodePolicy({}), (PolicyPayload{"off", 0, ""}));
  Bytes full = EncodePolicy("upload", 77, ".doc");
  for (std::size_t n = 0; n < full.size(); ++n) {
    PolicyPayload q = DecodePolicy(ByteView(full).first(n));
    if (n < 6 + 11) {
      EXPECT_EQ(q, (PolicyPayload{"off", 0, ""})) << n;
    } else {
      EXPECT_EQ(q, (PolicyPayload{"upload", 77, ""})) << n;  // list cut short
    }
  }
  EXPECT_EQ(DecodePolicy(full), (PolicyPayload{"upload", 77, ".doc"}));
}

TEST(Layouts, FileListLimitsAndShortInput) {
  std::vector<FileListEntry> files(600, FileListEntry{"f", 1});
  files[0].Name = std::string(600, 'n');
  Bytes b = EncodeFileList(files);
  EXPECT_EQ(GetU16(b, 0), 500);
  auto back = DecodeFileList(b);
  ASSERT_EQ(back.size(), 500u);
  EXPECT_EQ(back[0].Name, std::string(512, 'n'));

  std::vector<FileListEntry> two{{"one", 1}, {"two", 2}};
  Bytes enc = EncodeFileList(two);
  // Cutting inside the second entry keeps the first.
  for (std::size_t n = 0; n < enc.size(); ++n) {
    auto got = DecodeFileList(ByteView(enc).first(n));
    std::size_t want = n >= 2 + 13 ? 1 : 0;
    EXPECT_EQ(got.size(), want) << n;
  }
  EXPECT_EQ(DecodeFileList(enc), two);
}

TEST(Layouts, FileDirShortInput) {
  std::vector<DirEntry> entries{{.Name = "a", .Size = 10, .Modified = 5},
                                {.Name = "dir", .Dir = true}};
  Bytes enc = EncodeFileDir("Рабочий стол", entries);
  EXPECT_EQ(DecodeFileDir(enc), (FileDir{"Рабочий стол", entries}));
  std::size_t path_end = 2 + std::string("Рабочий стол").size();
  for (std::size_t n = 0; n < enc.size(); ++n) {
    FileDir d = DecodeFileDir(ByteView(enc).first(n));
    if (n < 4 || n < path_end) {
      EXPECT_EQ(d, FileDir{}) << n;
      continue;
    }
    EXPECT_EQ(d.Path, "Рабочий стол") << n;
    std::size_t whole = n >= path_end + 2 + 20 ? (n >= path_end + 2 + 20 + 22 ? 2 : 1) : 0;
    EXPECT_EQ(d.Entries.size(), whole) << n;
  }
  Bytes long_path = EncodeFileDir(std::string(1500, 'p'), {});
  EXPECT_EQ(GetU16(long_path, 0), 1024);
  std::vector<DirEntry> many(501, DirEntry{.Name = std::string(513, 'x')});
  Bytes m = EncodeFileDir("p", many);
  FileDir back = DecodeFileDir(m);
  EXPECT_EQ(back.Entries.size(), 500u);
  EXPECT_EQ(back.Entries[0].Name.size(), 512u);
}

TEST(Layouts, FileDirTellsACutOrUnreadableFolderAfterItsEntries) {
  std::vector<DirEntry> one{{.Name = "a", .Size = 1}};
  const Bytes plain = EncodeFileDir("C:\\x", one);
  struct {
    bool cut;
    std::string error;
    bool trailer;
  } cases[] = {{false, "", false},
               {true, "", true},
               {false, "папка не найдена", true},
               {true, std::string(600, 'e'), true}};
  for (const auto& c : cases) {
    Bytes enc = EncodeFileDir("C:\\x", one, c.cut, c.error);
    // The entries read as before; the trailer follows them only when there is something to say.
    EXPECT_EQ(enc.size() > plain.size(), c.trailer) << c.error;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), enc.begin())) << c.error;
    FileDir d = DecodeFileDir(enc);
    EXPECT_EQ(d.Entries, one);
    EXPECT_EQ(d.Cut, c.cut);
    EXPECT_EQ(d.ReadError, c.error.substr(0, 512));
  }
  // More entries than a listing holds make it cut by themselves.
  std::vector<DirEntry> many(501, DirEntry{.Name = "n"});
  EXPECT_TRUE(DecodeFileDir(EncodeFileDir("p", many)).Cut);
}

Bytes printer(bool def, std::string_view name) {
  Bytes b{static_cast<std::uint8_t>(def ? 1 : 0)};
  PutU16(b, static_cast<std::uint16_t>(name.size()));
  PutBytes(b, name);
  return b;
}

TEST(Layouts, PrintRedirect) {
  Bytes ok = cat(cat(B({1, 0, 2}), printer(true, "HP LaserJet")), printer(false, "Canon"));
  auto r = DecodePrintRedirect(ok);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->On);
  EXPECT_EQ(r->Printers, (std::vector<RedirectPrinter>{{"HP LaserJet", true}, {"Canon", false}}));

  auto off = DecodePrintRedirect(B({0, 0, 0}));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->On);
  EXPECT_TRUE(off->Printers.empty());

  Bytes seventeen = B({1, 0, 17});
  for (int i = 0; i < 17; ++i) seventeen = cat(seventeen, printer(false, "p"));
  Bytes sixteen = B({1, 0, 16});
  for (int i = 0; i < 16; ++i) sixteen = cat(sixteen, printer(false, "p"));
  EXPECT_TRUE(DecodePrintRedirect(sixteen));
  Bytes name120 = cat(B({1, 0, 1}), printer(false, std::string(120, 'n')));
  EXPECT_TRUE(DecodePrintRedirect(name120));

  struct Case {
    const char* name;
    Bytes in;
  } rejected[] = {
      {"empty", {}},
      {"two bytes", B({1, 0})},
      {"count 17", seventeen},
      {"name of 121 bytes", cat(B({1, 0, 1}), printer(false, std::string(121, 'n')))},
      {"entry cut short", Bytes(ok.begin(), ok.end() - 1)},
      {"second entry missing", cat(B({1, 0, 2}), printer(true, "HP"))},
  };
  for (const auto& c : rejected) {
    auto got = DecodePrintRedirect(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrUnexpectedEOF)) << c.name;
  }
}

Bytes pageChunk(std::uint32_t offset, std::uint32_t total, std::string_view name,
                const Bytes& rest) {
  Bytes b;
  PutU32(b, 42);
  PutU16(b, 2);
  PutU16(b, 3);
  PutU32(b, offset);
  PutU32(b, total);
  PutU16(b, static_cast<std::uint16_t>(name.size()));
  PutBytes(b, name);
  return cat(b, rest);
}

TEST(Layouts, PrintStatusBytes) {
  EXPECT_EQ(EncodePrintStatus(true, true, ""), (Bytes{1, 1, 0, 0}));
  EXPECT_EQ(EncodePrintStatus(false, false, "ab"), (Bytes{0, 0, 0, 2, 'a', 'b'}));
}

TEST(Layouts, PrintPage) {
  Bytes data100(100, 0xAA);
  struct Case {
    const char* name;
    std::uint32_t offset, total;
    Bytes rest;
    std::size_t chunk;
    std::uint16_t copies;
  } cases[] = {
      {"last chunk with copies", 900, 1000, cat(data100, B({0, 3})), 100, 3},
      {"copies 0 reads as 1", 900, 1000, cat(data100, B({0, 0})), 100, 1},
      {"copies 250 reads as 99", 900, 1000, cat(data100, B({0, 250})), 100, 99},
      {"copies 100 reads as 99", 900, 1000, cat(data100, B({0, 100})), 100, 99},
      {"middle chunk", 900, 1000, Bytes(50, 1), 50, 1},
      {"extra bytes after copies", 900, 1000, cat(data100, B({0, 2, 9, 9})), 100, 2},
      {"offset past the total", 2000, 1000, Bytes(10, 1), 10, 1},
      {"empty chunk", 0, 0, {}, 0, 1},
  };
  for (const auto& c : cases) {
    auto p = DecodePrintPage(pageChunk(c.offset, c.total, "HP", c.rest));
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Job, 42u);
    EXPECT_EQ(p->Page, 2);
    EXPECT_EQ(p->Pages, 3);
    EXPECT_EQ(p->Offset, c.offset);
    EXPECT_EQ(p->Total, c.total);
    EXPECT_EQ(p->Printer, "HP");
    EXPECT_EQ(p->Chunk.size(), c.chunk) << c.name;
    EXPECT_EQ(p->Copies, c.copies) << c.name;
  }
  Bytes ok = pageChunk(0, 5, "Canon", B({1, 2, 3}));
  for (std::size_t n = 0; n < 18 + 5; ++n) {
    auto p = DecodePrintPage(ByteView(ok).first(n));
    ASSERT_FALSE(p) << n;
    EXPECT_TRUE(Is(p.error(), ErrUnexpectedEOF));
  }
  EXPECT_FALSE(DecodePrintPage(pageChunk(0, 5, std::string(121, 'n'), {})));
  EXPECT_TRUE(DecodePrintPage(pageChunk(0, 5, std::string(120, 'n'), {})));
}

TEST(Layouts, ArbitraryInputStaysInBounds) {
  // Every decoder on short and random payloads, each in a buffer of its exact size (the address
  // sanitizer build reports any read past it).
  std::mt19937 rng(11);
  for (int n = 0; n < 3000; ++n) {
    std::size_t len = rng() % 48;
    auto buf = std::make_unique<std::uint8_t[]>(len + 1);
    for (std::size_t i = 0; i < len; ++i) {
      buf[i] = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 4);
    }
    ByteView b(buf.get(), len);
    (void)DecodeMonitors(b);
    (void)DecodePolicy(b);
    (void)DecodeFileList(b);
    (void)DecodeFileDir(b);
    (void)DecodePrintRedirect(b);
    if (auto p = DecodePrintPage(b)) {
      EXPECT_LE(p->Chunk.data() + p->Chunk.size(), b.data() + b.size());
    }
  }
}

}  // namespace
}  // namespace qel::screen
