// Kept apart from the other network tests: under the sanitizers this file is built without the
// vptr check (src/base/CMakeLists.txt), whose probe of the vtable needs a pipe and so reports a
// valid object as broken while every descriptor is taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/net.h"

namespace qel {
namespace {

TEST(TCP, AcceptWaitsOutADescriptorShortage) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto client = DialTCP(Context(), (*ln)->Address().address, 5s);
  ASSERT_TRUE(client);
  // Take every descriptor left under a lowered limit.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; fd++) highest = fcntl(fd, F_GETFD) >= 0 ? fd : highest;
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  std::atomic<bool> accepted{false};
  std::thread t([&] {
    auto c = (*ln)->Accept();
    EXPECT_TRUE(c) << c.error().Message();
    accepted = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(accepted.load());
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  t.join();
  EXPECT_TRUE(accepted.load());
}

}  // namespace
}  // namespace qel
