#include "platform/tcptable.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "platform/process.h"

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

TEST(TCPTable, NamesTheListenersProcessAndProgram) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto hp = SplitHostPort((*ln)->Address().address);
  ASSERT_TRUE(hp);
  auto port = static_cast<std::uint16_t>(std::stoul(hp->second));
  auto o = TCPListenerOwner(port);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->uid, CurrentUserID());
  EXPECT_EQ(o->pid, CurrentProcessId());
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_EQ(o->exe, *self);
  // A connected (not listening) socket on another port is not a listener.
  auto c = DialTCP(Context(), (*ln)->Address().address);
  ASSERT_TRUE(c);
  auto local = SplitHostPort((*c)->LocalAddr().address);
  ASSERT_TRUE(local);
  (void)(*ln)->Close();
  EXPECT_FALSE(TCPListenerOwner(port));
  EXPECT_FALSE(TCPListenerOwner(static_cast<std::uint16_t>(std::stoul(local->second))));
}

}  // namespace
}  // namespace qel::platform
