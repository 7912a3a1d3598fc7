#include "agent2/service/printservice.h"

#include <memory>

#include "agent2/tasks/tasks.h"
#include "screen/print/exchange.h"

namespace qel::agent2 {

void startPrintService(const Context& ctx, const Logger& log) {
  screen::PrintServiceOptions o;
  o.log = log;
  auto svc = std::make_shared<screen::PrintService>(std::move(o));
  if (Error err = svc->StartPrintService()) log.Error("print service", {{"err", err.Message()}});
  if (Error err = goTask(TaskKind::kService,
                         [ctx, svc] { screen::RunPrintService(ctx, *svc, RealClock()); })) {
    log.Error("print service", {{"err", err.Message()}});
  }
}

}  // namespace qel::agent2
