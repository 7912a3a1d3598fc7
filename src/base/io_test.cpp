#include "base/io.h"

#include <gtest/gtest.h>

#include "base/pipe.h"

namespace qel {
namespace {

TEST(ReadFull, EOFAndUnexpectedEOF) {
  std::string data = "abcdef";
  BytesReader r(AsBytes(data));
  std::uint8_t buf[4];
  EXPECT_FALSE(ReadFull(r, buf));
  EXPECT_TRUE(Is(ReadFull(r, buf), ErrUnexpectedEOF));
  EXPECT_TRUE(Is(ReadFull(r, buf), ErrEOF));
}

TEST(BufReader, LinesBytesAndPeekOverShortReads) {
  auto [a, b] = Pipe({.max_read_chunk = 2});
  ASSERT_FALSE(WriteString(*a, "{\"type\":\"x\"}\nsecond\ntail"));
  (void)a->Close();
  BufReader br(*b, 8);
  auto p = br.Peek(3);
  ASSERT_TRUE(p);
  EXPECT_EQ(AsString(*p), "{\"t");
  EXPECT_EQ(br.ReadString('\n').value(), "{\"type\":\"x\"}\n");
  EXPECT_EQ(br.ReadByte().value(), 's');
  EXPECT_EQ(br.ReadString('\n').value(), "econd\n");
  EXPECT_EQ(br.ReadString('\n').value(), "tail");
  EXPECT_TRUE(Is(br.ReadString('\n').error(), ErrEOF));
  EXPECT_FALSE(br.Peek(100));
}

TEST(ReadAll, Limit) {
  std::string data(100, 'x');
  BytesReader r(AsBytes(data));
  EXPECT_FALSE(ReadAll(r, 10));
  BytesReader r2(AsBytes(data));
  EXPECT_EQ(ReadAll(r2, 100).value().size(), 100u);
}

TEST(Copy, CopiesUntilEOF) {
  std::string data(100000, 'q');
  BytesReader r(AsBytes(data));
  BytesWriter w;
  EXPECT_EQ(Copy(w, r).value(), 100000);
  EXPECT_EQ(w.data().size(), 100000u);
}

}  // namespace
}  // namespace qel
