#include "uichannel/codec.h"

#include <gtest/gtest.h>

namespace qel::uichannel {
namespace {

TEST(StandardCodec, EncodesTheToolkitsBytes) {
  struct Case {
    Value v;
    Bytes want;
  };
  std::vector<Case> cases = {
      {Value(), {0}},
      {Value(true), {1}},
      {Value(false), {2}},
      {Value(std::int32_t{-2}), {3, 0xfe, 0xff, 0xff, 0xff}},
      {Value(std::int64_t{1} << 32), {4, 0, 0, 0, 0, 1, 0, 0, 0}},
      {Value(1.0), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {Value("hé"), {7, 3, 'h', 0xc3, 0xa9}},
      {Value(Bytes{9, 8}), {8, 2, 9, 8}},
      {Value(ValueList{Value(true), Value()}), {12, 2, 1, 0}},
      {Value(ValueMap{{"a", Value(false)}}), {13, 1, 7, 1, 'a', 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeValue(c.v), c.want);
    auto back = DecodeValue(c.want);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.v);
  }
}

TEST(StandardCodec, LongSizesUseTheWideForms) {
  for (std::size_t n : {253u, 254u, 65535u, 65536u}) {
    Bytes b(n, 7);
    Bytes enc = EncodeValue(Value(b));
    std::size_t head = n < 254 ? 2 : n <= 0xffff ? 4 : 6;
    ASSERT_EQ(enc.size(), head + n);
    if (n >= 254) {
      EXPECT_EQ(enc[1], n <= 0xffff ? 254 : 255);
    }
    auto back = DecodeValue(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->Get<Bytes>(), b);
  }
}

TEST(StandardCodec, ReadsTypedListsAsLists) {
  // An int32 list of two values, aligned to 4 after its size byte.
  Bytes int32s = {9, 2, 0, 0, 5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  auto v = DecodeValue(int32s);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, Value(ValueList{Value(std::int32_t{5}), Value(std::int32_t{-1})}));
}

TEST(StandardCodec, RefusesBrokenMessages) {
  std::vector<Bytes> bad = {
      {},                                // nothing
      {3, 1, 2},                         // short int32
      {7, 5, 'a'},                       // string longer than the message
      {8, 255, 0xff, 0xff, 0xff, 0xff},  // a 4 GiB byte list
      {12, 3, 1},                        // list missing elements
      {13, 1, 3, 1, 0, 0, 0, 0},         // map key not a string
      {5, 0},                            // large integers are not spoken
      {42},                              // unknown type
      {1, 1},                            // trailing bytes
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeValue(b)) << int(b.empty() ? -1 : b[0]);
  Bytes deep(1000, 12);  // lists nested a thousand deep
  for (std::size_t i = 1; i < deep.size(); i += 2) deep[i] = 1;
  EXPECT_FALSE(DecodeValue(deep));
}

TEST(MethodCodec, CallsAndRepliesRoundTrip) {
  MethodCall call{"hiddenPaths", Value(ValueList{Value("/a")})};
  auto c = DecodeMethodCall(EncodeMethodCall(call));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->method, "hiddenPaths");
  EXPECT_EQ(c->args, call.args);
  EXPECT_FALSE(DecodeMethodCall(EncodeValue(Value(std::int32_t{1}))));

  EXPECT_EQ(EncodeReply(MethodReply::Success(Value(true))), (Bytes{0, 1}));
  EXPECT_TRUE(EncodeReply(MethodReply::NotImplemented()).empty());
  auto e = DecodeReply(EncodeReply(MethodReply::Failure("too_big", "картинка больше 16 МБ")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, MethodReply::Kind::kError);
  EXPECT_EQ(e->error.code, "too_big");
  EXPECT_EQ(e->error.message, "картинка больше 16 МБ");
  auto ni = DecodeReply({});
  ASSERT_TRUE(ni);
  EXPECT_EQ(ni->kind, MethodReply::Kind::kNotImplemented);
  EXPECT_FALSE(DecodeReply(Bytes{2, 0}));
}

TEST(MethodCodec, IntegerArgumentsUseTheLow32Bits) {
  EXPECT_EQ(IntArg(nullptr), 0);
  Value i32(std::int32_t{-7}), i64(std::int64_t{0x1'0000'0005}), big(std::int64_t{0xffffffff});
  Value s("12");
  EXPECT_EQ(IntArg(&i32), -7);
  EXPECT_EQ(IntArg(&i64), 5);
  EXPECT_EQ(IntArg(&big), -1);
  EXPECT_EQ(IntArg(&s), 0);
}

}  // namespace
}  // namespace qel::uichannel
