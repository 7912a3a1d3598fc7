#include "screen/tuning/tiles.h"

#include <gtest/gtest.h>

#include "screen/protocol/bgrx_testing.h"

#include <cstring>

namespace qel::screen {
namespace {

std::vector<std::pair<int, int>> dirtyTiles(const tileDiff& t) {
  std::vector<std::pair<int, int>> out;
  for (int r = 0; r < t.rows; ++r) {
    for (int c = 0; c < t.cols; ++c) {
      if (t.isDirty(c, r)) out.push_back({c, r});
    }
  }
  return out;
}

TEST(Tiles, Geometry) {
  tileDiff t = newTileMask(1920, 1080);
  EXPECT_EQ(t.cols, 30);
  EXPECT_EQ(t.rows, 17);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.share(), 0);
  auto [full, known] = tilesFromDamage(1920, 1080, std::nullopt, true);
  EXPECT_TRUE(known);
  EXPECT_EQ(full.count, 510);
  EXPECT_EQ(full.share(), 1);
  auto rects = full.rects();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0], (Rect{0, 0, 1920, 1080}));  // the last tile row is 56 pixels high
  EXPECT_EQ(newTileMask(0, 0).share(), 0);
}

TEST(Tiles, FromDamage) {
  using Rects = std::vector<Rect>;
  struct Case {
    const char* name;
    std::optional<Rects> damage;
    bool known;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {"one pixel", Rects{{100, 100, 101, 101}}, true, {{1, 1}}},
      {"exactly the first tile", Rects{{0, 0, 64, 64}}, true, {{0, 0}}},
      {"outside the frame", Rects{{2000, 0, 2100, 50}}, true, {}},
      {"negative and clipped", Rects{{-50, -50, 10, 10}}, true, {{0, 0}}},
      {"empty rectangle", Rects{{10, 10, 10, 40}}, true, {}},
      {"empty list", Rects{}, true, {}},
      {"no list", std::nullopt, false, {}},
      {"overlapping rectangles count once",
       Rects{{0, 0, 70, 10}, {60, 0, 65, 5}},
       true,
       {{0, 0}, {1, 0}}},
      {"last partial tiles", Rects{{1900, 1070, 5000, 5000}}, true, {{29, 16}}},
  };
  for (const auto& c : cases) {
    auto [t, known] = tilesFromDamage(1920, 1080, c.damage, false);
    EXPECT_EQ(known, c.known) << c.name;
    EXPECT_EQ(dirtyTiles(t), c.want) << c.name;
    EXPECT_EQ(t.count, static_cast<int>(c.want.size())) << c.name;
  }
}

tileDiff withRuns(int w, int h, std::vector<std::vector<std::pair<int, int>>> rows) {
  tileDiff t = newTileMask(w, h);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (auto [c0, c1] : rows[r]) {
      for (int c = c0; c <= c1; ++c) t.mark(c, static_cast<int>(r));
    }
  }
  return t;
}

TEST(Tiles, Rects) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<int, int>>> runs;  // per tile row, inclusive columns
    std::vector<Rect> want;
  } cases[] = {
      {"runs 2-4 then 2-5", {{{2, 4}}, {{2, 5}}}, {{128, 0, 320, 64}, {128, 64, 384, 128}}},
      {"runs 2-4 twice", {{{2, 4}}, {{2, 4}}}, {{128, 0, 320, 128}}},
      {"3 x 2 block", {{}, {{0, 2}}, {{0, 2}}}, {{0, 64, 192, 192}}},
      {"L shape", {{{0, 0}}, {{0, 0}}, {{0, 2}}}, {{0, 0, 64, 128}, {0, 128, 192, 192}}},
      {"two runs in a row",
       {{{0, 0}, {3, 4}}, {{0, 0}, {3, 4}}},
       {{0, 0, 64, 128}, {192, 0, 320, 128}}},
      {"a gap row breaks the rectangle",
       {{{1, 1}}, {}, {{1, 1}}},
       {{64, 0, 128, 64}, {64, 128, 128, 192}}},
      {"edge tiles are clipped",
       {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {{29, 29}}},
       {{1856, 1024, 1920, 1080}}},
  };
  for (const auto& c : cases) EXPECT_EQ(withRuns(1920, 1080, c.runs).rects(), c.want) << c.name;
}

TEST(Tiles, Merge) {
  tileDiff a = withRuns(200, 100, {{{0, 0}}});
  tileDiff b = withRuns(200, 100, {{{0, 1}}, {{3, 3}}});
  EXPECT_TRUE(a.merge(b));
  EXPECT_EQ(a.count, 3);
  EXPECT_EQ(dirtyTiles(a), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {3, 1}}));
  EXPECT_DOUBLE_EQ(a.share(), 3.0 / 8.0);
  tileDiff other = newTileMask(201, 100);
  other.mark(0, 1);
  EXPECT_FALSE(a.merge(other));
  EXPECT_EQ(a.count, 3);
}

RGBAImagePtr patterned(int w, int h, int stride_pad = 0) {
  std::size_t stride = static_cast<std::size_t>(w) * 4 + stride_pad;
  auto mem = std::make_shared<std::vector<std::uint8_t>>(stride * h, 0xEE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w * 4; ++x) (*mem)[y * stride + x] = static_cast<std::uint8_t>(x * 3 + y);
  }
  return std::make_shared<RGBAImage>(Rect{0, 0, w, h}, static_cast<int>(stride), mem->data(),
                                     mem->size(), mem);
}

TEST(Tiles, DiffTiles) {
  auto a = patterned(200, 130), b = patterned(200, 130, 12);
  EXPECT_EQ(diffTiles(*a, *b).count, 0) << "row padding is not compared";
  struct Case {
    int x, y, channel;
    std::pair<int, int> tile;
  } cases[] = {{0, 0, 0, {0, 0}},
               {63, 63, 3, {0, 0}},
               {64, 0, 1, {1, 0}},
               {199, 129, 2, {3, 2}},
               {130, 70, 0, {2, 1}}};
  for (const auto& c : cases) {
    auto cur = patterned(200, 130);
    cur->Row(c.y)[c.x * 4 + c.channel] ^= 1;
    tileDiff t = diffTiles(*a, *cur);
    EXPECT_EQ(dirtyTiles(t), (std::vector<std::pair<int, int>>{c.tile})) << c.x << "," << c.y;
  }
  auto many = patterned(200, 130);
  for (int y = 0; y < 130; ++y) many->Row(y)[0] ^= 0xFF;  // column 0 changes on every row
  EXPECT_EQ(dirtyTiles(diffTiles(*a, *many)),
            (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}}));
  auto smaller = patterned(199, 130);
  tileDiff all = diffTiles(*a, *smaller);
  EXPECT_EQ(all.count, all.cols * all.rows);
  EXPECT_EQ(all.w, 199);
}

// Pictures in the BGRX capture layout (either or both) give the tiles of their RGBA twins: the
// meaningless fourth byte never marks a tile.
TEST(Tiles, DiffTilesOfBGRXPicturesAreThoseOfTheirRGBATwins) {
  using testing::BGRXTwin;
  auto a = testing::VariedPicture({0, 0, 200, 130});
  struct Case {
    int x, y, channel;
  } cases[] = {{0, 0, 0}, {63, 63, 2}, {64, 0, 1}, {199, 129, 2}, {130, 70, 0}, {5, 5, -1}};
  for (const auto& c : cases) {
    auto cur = testing::VariedPicture({0, 0, 200, 130});
    if (c.channel >= 0) cur->Row(c.y)[c.x * 4 + c.channel] ^= 1;
    auto want = dirtyTiles(diffTiles(*a, *cur));
    auto curBGRX = BGRXTwin(*cur);
    if (c.channel < 0) curBGRX->Row(c.y)[c.x * 4 + 3] ^= 0xFF;  // only the fourth byte
    SCOPED_TRACE(testing::PixelBytes(*cur) == testing::PixelBytes(*a) ? "equal" : "changed");
    EXPECT_EQ(dirtyTiles(diffTiles(*BGRXTwin(*a), *curBGRX)), want) << c.x << "," << c.y;
    EXPECT_EQ(dirtyTiles(diffTiles(*a, *curBGRX)), want) << c.x << "," << c.y;
    EXPECT_EQ(dirtyTiles(diffTiles(*BGRXTwin(*a), *cur)), want) << c.x << "," << c.y;
    EXPECT_EQ(want.empty(), c.channel < 0);
  }
}

TEST(Tiles, EncodeFrameRects) {
  EXPECT_EQ(EncodeFrameRects(1280, 720, {}), (Bytes{0x05, 0x00, 0x02, 0xD0, 0x00, 0x00}));
  std::vector<encodedRect> rects{{{64, 128, 192, 192}, Bytes{0xFF, 0xD8, 0xFF, 0xD9}},
                                 {{0, 0, 64, 64}, Bytes{1}}};
  Bytes want{0x07, 0x80, 0x04, 0x38, 0x00, 0x02,                          //
             0x00, 0x40, 0x00, 0x80, 0x00, 0x80, 0x00, 0x40, 0, 0, 0, 4,  //
             0xFF, 0xD8, 0xFF, 0xD9,                                      //
             0,    0,    0,    0,    0x00, 0x40, 0x00, 0x40, 0, 0, 0, 1, 1};
  Bytes got = EncodeFrameRects(1920, 1080, rects);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 6u + (12 + 4) + (12 + 1));
}

}  // namespace
}  // namespace qel::screen
