#include "yamux/config.h"

#include "base/log.h"
#include "yamux/header.h"

namespace qel::yamux {

Config DefaultConfig() {
  Config c;
  c.log_output = qel::StderrWriter();
  return c;
}

Error VerifyConfig(const Config& c) {
  if (c.accept_backlog <= 0) return Error("yamux: backlog must be positive");
  if (c.keep_alive_interval <= Duration::zero()) {
    return Error("yamux: keep-alive interval must be positive");
  }
  if (c.connection_write_timeout <= Duration::zero()) {
    return Error("yamux: connection write timeout must be positive");
  }
  if (c.max_stream_window_size < kInitialStreamWindow) {
    return Errorf("yamux: MaxStreamWindowSize must be larger than {}", kInitialStreamWindow);
  }
  if (c.stream_open_timeout < Duration::zero()) {
    return Error("yamux: stream open timeout must not be negative");
  }
  if (c.stream_close_timeout < Duration::zero()) {
    return Error("yamux: stream close timeout must not be negative");
  }
  if (!c.log_output) return Error("yamux: log output must be set");
  if (!c.clock) return Error("yamux: clock must be set");
  return {};
}

}  // namespace qel::yamux
