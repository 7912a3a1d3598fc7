#include "screen/protocol/rdp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/net.h"

namespace qel::screen {
namespace {

TEST(RDPReady, OpenAndClosedPorts) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  std::string addr = (*l)->Address().String();
  EXPECT_TRUE(RDPReady(addr));

  // The port is closed once the listener is gone: refused at once, well within the limit.
  (void)(*l)->Close();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RDPReady(addr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_FALSE(RDPReady("not an address"));
}

}  // namespace
}  // namespace qel::screen
