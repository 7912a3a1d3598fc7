#include "moleip/moleip.h"

#include <gtest/gtest.h>

namespace qel::moleip {
namespace {

Bytes LE(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LoadV4, RecordsInFileOrder) {
  Bytes data = Cat({LE(2), LE(0x01020300), LE(0x010203FF), LE(0x0A000000), LE(0x0AFFFFFF)});
  auto t = LoadV4(data);
  EXPECT_EQ(t.start, (std::vector<std::uint32_t>{0x01020300, 0x0A000000}));
  EXPECT_EQ(t.end, (std::vector<std::uint32_t>{0x010203FF, 0x0AFFFFFF}));
  data.push_back(7);  // bytes after the records are ignored
  EXPECT_EQ(LoadV4(data).start.size(), 2u);
}

TEST(LoadV4, ShortOrTruncatedGivesEmptyTables) {
  EXPECT_TRUE(LoadV4({}).start.empty());
  EXPECT_TRUE(LoadV4(Bytes{1, 0, 0}).start.empty());
  EXPECT_TRUE(LoadV4(Cat({LE(2), LE(1), LE(2), LE(3)})).start.empty());
  EXPECT_TRUE(LoadV4(Cat({LE(0xFFFFFFFF), LE(1), LE(2)})).end.empty());
  EXPECT_TRUE(LoadV4(LE(0)).start.empty());
}

TEST(LoadV6, RecordsOfThirtyTwoBytes) {
  Bytes rec(32);
  for (int i = 0; i < 32; ++i) rec[i] = static_cast<std::uint8_t>(i);
  auto t = LoadV6(Cat({LE(1), rec}));
  ASSERT_EQ(t.start.size(), 1u);
  EXPECT_EQ(t.start[0][0], 0);
  EXPECT_EQ(t.start[0][15], 15);
  EXPECT_EQ(t.end[0][0], 16);
  EXPECT_EQ(t.end[0][15], 31);
  EXPECT_TRUE(LoadV6(Cat({LE(2), rec})).start.empty());
}

TEST(Tables, LoadedFromTheBuiltInFiles) {
  EXPECT_EQ(v4Start().size(), v4End().size());
  EXPECT_EQ(v6Start().size(), v6End().size());
  auto v4 = LoadV4(ByteView(detail::kDatacenter_ipv4, detail::kDatacenter_ipv4_size));
  EXPECT_EQ(v4Start(), v4.start);
}

}  // namespace
}  // namespace qel::moleip
