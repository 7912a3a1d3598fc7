#include "base/error.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

struct PortError : ErrorDetail {
  int port;
  explicit PortError(int p) : port(p) {}
  std::string Message() const override { return "bad port " + std::to_string(port); }
};

TEST(Error, WrapBuildsChainAndIsWalksIt) {
  Error sentinel("peerpath: rejected");
  Error wrapped = Wrapf(Wrap(sentinel, "hello"), "session {}", 7);
  EXPECT_EQ(wrapped.Message(), "session 7: hello: peerpath: rejected");
  EXPECT_TRUE(Is(wrapped, sentinel));
  // A different error with the same text is not the same error.
  EXPECT_FALSE(Is(wrapped, Error("peerpath: rejected")));
  EXPECT_FALSE(Is(Error(), sentinel));
}

TEST(Error, TimeoutErrorIsATimeoutWithItsTextAndCause) {
  Error plain = TimeoutError("yamux: keepalive timeout");
  EXPECT_EQ(plain.Message(), "yamux: keepalive timeout");
  EXPECT_TRUE(plain.Timeout());
  EXPECT_TRUE(IsTimeout(Wrap(plain, "read")));
  EXPECT_FALSE(plain.Cause());
  Error wrapped = TimeoutError("context deadline exceeded (Client.Timeout exceeded)", ErrCanceled);
  EXPECT_TRUE(Is(wrapped, ErrCanceled));
  EXPECT_TRUE(IsTimeout(wrapped));
  EXPECT_FALSE(IsTimeout(Error("timeout")));  // the text alone makes no time-out
}

TEST(Error, NilStaysNil) {
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_FALSE(Wrapf(Error(), "x {}", 1));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

TEST(Error, AsFindsDetailAndTimeoutWalksChain) {
  Error e = Wrap(Error(std::make_shared<PortError>(99)), "dial");
  const PortError* p = As<PortError>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->port, 99);
  EXPECT_EQ(e.Message(), "dial: bad port 99");
  EXPECT_FALSE(IsTimeout(e));
  EXPECT_TRUE(IsTimeout(Wrap(ErrDeadlineExceeded, "read tcp")));
  EXPECT_TRUE(IsTimeout(ErrContextDeadline));
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "i/o timeout");
}

}  // namespace
}  // namespace qel
