#include "peerpath/echo_testutil.h"

#include <thread>
#include <vector>

namespace qel::peerpath::testing {

Error EchoRun(const Context&, StreamAcceptorPtr acc) {
  std::vector<std::jthread> ts;
  for (;;) {
    auto s = acc->Accept();
    if (!s) break;
    ts.emplace_back([c = *s] {
      Bytes b(4096);
      for (;;) {
        auto n = c->Read(b);
        if (!n || *n == 0) break;
        if (!c->Write(ByteView(b).first(*n))) break;
      }
      (void)c->Close();
    });
  }
  return {};
}

}  // namespace qel::peerpath::testing
