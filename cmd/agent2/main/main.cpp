#include <string>
#include <vector>

#include "agent2/entry.h"
#include "agent2/tunnel.h"
#include "helperhost.h"
#include "screen/capture/mirror.h"
#include "screenhost.h"

int main(int argc, char** argv) {
  // The screen host and the frame mirror live in the program alone, so the agent library stays
  // free of the platform's screen facilities.
  qel::agent2::SetScreenHost(qel::agent2::NewScreenTunnel);
  qel::agent2::SetFrameMirror([](const qel::Context& ctx) { (void)qel::screen::RunMirror(ctx); });
  qel::agent2::SetClipboardModes(qel::agent2::ProgramClipboardModes());
  qel::agent2::SetHelperHosting(qel::agent2::ProgramHelperHosting());
  int code = qel::agent2::Main(std::vector<std::string>(argv, argv + argc));
  qel::agent2::ShutdownScreenHost();
  return code;
}
