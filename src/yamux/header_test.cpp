#include "yamux/header.h"

#include <gtest/gtest.h>

#include "yamux/wire_testutil.h"

namespace qel::yamux {
namespace {

using testing::H;
using testing::Hex;

TEST(Header, EncodesAndDecodesGoldenBytes) {
  struct Case {
    Header h;
    const char* hex;
  };
  const Case cases[] = {
      {H(MsgType::kData, 0, 1, 5), "000000000000000100000005"},
      {H(MsgType::kWindowUpdate, kFlagSYN, 1, 0), "000100010000000100000000"},
      {H(MsgType::kWindowUpdate, kFlagACK, 2, 786432), "0001000200000002000c0000"},
      {H(MsgType::kWindowUpdate, kFlagFIN, 3, 0), "000100040000000300000000"},
      {H(MsgType::kWindowUpdate, kFlagRST, 0xfffffffe, 0), "00010008fffffffe00000000"},
      {H(MsgType::kPing, kFlagSYN, 0, 0x01020304), "000200010000000001020304"},
      {H(MsgType::kPing, kFlagACK, 0, 42), "00020002000000000000002a"},
      {H(MsgType::kGoAway, 0, 0, kGoAwayProtoErr), "000300000000000000000001"},
      {H(MsgType::kData, kFlagSYN | kFlagFIN, 7, 0xffffffff), "0000000500000007ffffffff"},
  };
  for (const auto& c : cases) {
    auto b = EncodeHeader(c.h);
    EXPECT_EQ(Hex(b), c.hex);
    EXPECT_EQ(DecodeHeader(b), c.h) << c.hex;
  }
}

TEST(Header, ValidateRejectsOtherVersionsAndTypes) {
  Header h = H(MsgType::kGoAway, 0, 0, 0);
  EXPECT_FALSE(ValidateHeader(h));
  h.version = 1;
  EXPECT_TRUE(Is(ValidateHeader(h), ErrInvalidVersion));
  h.version = 0;
  h.type = static_cast<MsgType>(4);
  EXPECT_TRUE(Is(ValidateHeader(h), ErrInvalidMsgType));
}

TEST(Header, TimeoutErrorsReportTimeout) {
  EXPECT_TRUE(IsTimeout(ErrConnectionWriteTimeout));
  EXPECT_TRUE(IsTimeout(ErrKeepAliveTimeout));
  EXPECT_TRUE(IsTimeout(ErrTimeout));
  EXPECT_FALSE(IsTimeout(ErrConnectionReset));
}

}  // namespace
}  // namespace qel::yamux
