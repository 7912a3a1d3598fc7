#include "platform/tcptable.h"

#include <gtest/gtest.h>

#include "base/net.h"

namespace qel::platform {
namespace {

TEST(TCPTable, FindsOwnerOfBothEndsOnLoopback) {
  for (std::string_view addr : {"127.0.0.1:0", "[::1]:0"}) {
    auto ln = ListenTCP(addr);
    if (!ln) continue;  // no IPv6 here
    auto c = DialTCP(Context(), (*ln)->Address().address);
    ASSERT_TRUE(c) << c.error().Message();
    auto s = (*ln)->Accept();
    ASSERT_TRUE(s);
    // The client's socket, found from the server's view of the connection.
    auto uid = TCPConnectionOwner((*s)->RemoteAddr().address, (*s)->LocalAddr().address);
    ASSERT_TRUE(uid) << uid.error().Message();
    EXPECT_EQ(*uid, CurrentUserID());
    EXPECT_FALSE(TCPConnectionOwner("127.0.0.1:1", "127.0.0.1:2"));
  }
  EXPECT_FALSE(TCPConnectionOwner("nonsense", "127.0.0.1:2"));
}

}  // namespace
}  // namespace qel::platform
