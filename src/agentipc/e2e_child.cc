// A helper stand-in for the end-to-end tests, started in a simulated session. Roles:
//   helper   serves the helper pipe of its own session: answers "ping" with "pong" (identity and
//            desktop from its token and start environment) and prints every other message as
//            its encoded line;
//   screen   the same on the screen pipe of its session;
//   control  serves the control pipe with the broker's secure-attention answers.
// It prints "ready" once it serves, and ends when its standard input ends (with a second
// argument "stay": after 30 s).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agentipc/controlpipe.h"
#include "agentipc/pipes.h"
#include "platform/env.h"
#include "platform/sessions.h"
#include "product/product.h"

namespace {

using namespace qel;

// The end of standard input; with "stay" (a helper started with its input on the null device)
// 30 s, or until it is killed.
bool stay = false;
void waitForEndOfInput() {
  if (stay) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return;
  }
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  if (line.empty() || line.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

void serveConn(agentipc::ConnHandle c) {
  for (;;) {
    auto m = c->Recv();
    if (!m) return;
    if (m->Type == "ping") {
      agentipc::Message pong{.Type = "pong"};
      pong.Identity = platform::SystemSessions().CurrentToken().IsSystem() ? "system" : "user";
      pong.SessionState = "ready";
      pong.Desktop = platform::Getenv(platform::kDesktopVar).value_or("");
      (void)c->Send(pong);
      continue;
    }
    say(agentipc::Encode(*m));
  }
}

int helper(bool screen) {
  auto [ctx, cancel] = WithCancel(Context());
  auto session = platform::CurrentSessionId();
  auto l = screen ? agentipc::ListenScreenHelper(ctx, session) : agentipc::ListenHelper(ctx);
  if (!l) {
    say("error " + l.error().Message());
    return 1;
  }
  std::thread accept([l = *l] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      std::thread(serveConn, agentipc::NewConn(*c)).detach();
    }
  });
  say("ready " + (screen ? agentipc::ScreenPipeNameFor(session) : agentipc::HelperPipeName()));
  waitForEndOfInput();
  cancel();
  accept.join();
  return 0;
}

int control() {
  auto [ctx, cancel] = WithCancel(Context());
  auto broker = screen::StartSASBroker(ctx, nullptr, agentipc::SystemControlPipe());
  // The pipe is served once a request gets its answer.
  for (int i = 0; i < 300; ++i) {
    agentipc::Message probe{.Type = "probe"};
    if (agentipc::DialAndSendNamed(agentipc::ControlPipeName(), probe, std::chrono::seconds(1)))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  say("ready " + agentipc::ControlPipeName());
  waitForEndOfInput();
  cancel();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qel::product::UseV2();
  std::string role = argc > 1 ? argv[1] : "";
  stay = argc > 2 && std::string(argv[2]) == "stay";
  if (role == "helper") return helper(false);
  if (role == "screen") return helper(true);
  if (role == "control") return control();
  say("unknown role");
  return 2;
}
