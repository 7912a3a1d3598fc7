// Calls from the control server to a local 1C:Enterprise base's HTTP service: the grant the
// server gave this computer, the fixed routes a call may take, and the call itself with its
// body, time and reply limits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qel::integration {

// The integration the server granted: only the kind "onec" can pass Allows.
struct Grant {
  std::string Kind;
  std::string BaseURL;  // the local service, e.g. "http://127.0.0.1:8080/base/hs/api"

  // Nothing when method and raw_url take one of the allowed routes under BaseURL, else
  // ErrDenied.
  Error Allows(std::string_view method, std::string_view raw_url) const;
};

// "адрес интеграции не разрешён"
extern const Error& ErrDenied;
// "не удалось связаться с 1С"
extern const Error& ErrUnreachable;

inline constexpr std::size_t kMaxRequestBody = 65536;
inline constexpr std::size_t kMaxReplyBody = 4 << 20;
inline constexpr Duration kCallTimeout = std::chrono::seconds(25);

struct Reply {
  int status = 0;
  std::string body;  // at most kMaxReplyBody bytes; a longer reply is cut
};

// Checks the call against the grant and sends it to the local service without following
// redirects: any answer (also 4xx, 5xx, 3xx) is a reply.
Result<Reply> Execute(const Context& ctx, const Grant& grant, std::string_view method,
                      std::string_view raw_url, std::string_view authorization,
                      std::string_view body);

}  // namespace qel::integration
