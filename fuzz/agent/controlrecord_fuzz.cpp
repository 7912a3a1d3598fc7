// The record of the agent's control websocket. A message that decodes is of a kind the agent
// accepts, and encodes to a fixed point.
#include <string>

#include "agentstatus/report.h"
#include "util/fuzzconn.h"

namespace agentstatus = qel::agentstatus;
using qel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = agentstatus::Decode(text);
  if (!r) return 0;
  Check(agentstatus::IsInboundKind(r->Type), "only inbound kinds decode");
  std::string once = agentstatus::Encode(*r);
  auto again = agentstatus::Decode(once);
  Check(again.has_value(), "an encoded record decodes");
  Check(agentstatus::Encode(*again) == once, "record fixed point");
  return 0;
}
