#include "helperhost.h"

#include "agentipc/controlpipe.h"
#include "screenhost.h"

namespace qel::agent2 {

HelperHosting ProgramHelperHosting() {
  HelperHosting h;
  // A session helper serves no printers: redirection belongs to the screen helper of its
  // session, and its streams keep answering that it is unavailable.
  h.session_helper = [](std::uint32_t, const Logger&) {
    UseHelperScreenHost(&agentipc::SystemControlPipe(), nullptr);
  };
  return h;
}

}  // namespace qel::agent2
