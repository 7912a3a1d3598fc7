#include <openssl/crypto.h>

#include <memory>
#include <string>
#include <vector>

#include "agent2/broker/broker.h"
#include "agent2/control/facilities.h"
#include "agent2/entry.h"
#include "agentipc/controlpipe.h"
#include "autoupdate/updater.h"
#include "hostconsent/consent.h"
#include "platform/gdi.h"
#include "platform/input.h"
#include "platform/procenv.h"
#include "product/build.h"
#include "qel_build_commit.h"
#include "screen/capture/sas.h"
#include "screenhost.h"

int main(int argc, char** argv) {
  // Most of the program's threads wait: they share two heaps rather than keep one each.
  qel::platform::TuneProcessHeap();
  // Threads of the program (screen streams outlive their tunnel) may still run as it ends: OpenSSL
  // must not free their thread-local state at exit, which each thread frees again as it ends.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  qel::product::SetBuildCommit(QEL_BUILD_COMMIT);
  // Prompts, notices and alerts go to the tray of the user's session.
  qel::agent2::SetHostFacilities(std::make_shared<qel::agent2::TrayFacilities>());
  qel::agent2::SetConnectionNotice([](const std::string& requester, const std::string& mode) {
    qel::hostconsent::AnnounceConnected(qel::hostconsent::DefaultEnv(), requester, mode);
  });
  // Whether the operator window is open on this process's desktop: a visible top-level window
  // titled "QEL Gateway".
  qel::autoupdate::SetGatewayWindowLookup([] {
    auto& gdi = qel::platform::SystemGdi();
    auto& input = qel::platform::SystemInput();
    for (auto w : gdi.EnumWindows()) {
      if (input.Title(w).value_or("") == "QEL Gateway" && gdi.IsWindowVisible(w)) return true;
    }
    return false;
  });
  // The service's control pipe answers the screen helpers' secure attention requests.
  qel::agent2::SetSASBroker([](const qel::Context& ctx, const qel::Logger& log) {
    return qel::screen::StartSASBroker(ctx, &log, qel::agentipc::SystemControlPipe());
  });
  int code = qel::agent2::Main(std::vector<std::string>(argv, argv + argc));
  qel::agent2::ShutdownScreenHost();
  return code;
}
