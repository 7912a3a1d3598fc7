// The window channel's codec and the runner's end of the channel. A value, call or reply that
// decodes encodes to a fixed point; a decoded value holds no more elements than the input has
// bytes; the runner answers any message with an empty reply or one that decodes.
#include <string>

#include "uichannel/codec.h"
#include "uichannel/window_channel.h"
#include "util/fuzzconn.h"

namespace uichannel = qel::uichannel;
using qel::Bytes;
using qel::ByteView;
using qel::fuzz::Check;

namespace {

// Values in v, itself included; strings and byte lists count their bytes.
std::size_t weight(const uichannel::Value& v) {
  std::size_t n = 1;
  if (auto* s = v.Get<std::string>()) n += s->size();
  if (auto* b = v.Get<Bytes>()) n += b->size();
  if (auto* l = v.Get<uichannel::ValueList>()) {
    for (const auto& e : *l) n += weight(e);
  }
  if (auto* m = v.Get<uichannel::ValueMap>()) {
    for (const auto& [k, e] : *m) n += 1 + k.size() + weight(e);
  }
  return n;
}

// What decodes encodes, and the encoding decodes and encodes to the same bytes again.
template <class Decode, class Encode>
void fixedPoint(ByteView in, Decode decode, Encode encode, const char* what) {
  auto first = decode(in);
  if (!first) return;
  Bytes once = encode(*first);
  auto again = decode(once);
  Check(again.has_value(), what);
  Check(encode(*again) == once, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto v = uichannel::DecodeValue(in);
      // Each value takes at least one byte of the input; a typed list element at least four.
      if (v) Check(weight(*v) <= 2 * in.size() + 1, "a value holds no more than its bytes carry");
      fixedPoint(in, uichannel::DecodeValue, uichannel::EncodeValue, "value");
      break;
    }
    case 1:
      fixedPoint(in, uichannel::DecodeMethodCall, uichannel::EncodeMethodCall, "call");
      break;
    case 2:
      fixedPoint(in, uichannel::DecodeReply, uichannel::EncodeReply, "reply");
      break;
    case 3: {
      // The runner's end with a handler that answers every call with its arguments.
      uichannel::WindowChannel ch;
      bool called = false;
      ch.SetMethodHandler([&](const uichannel::MethodCall& call) {
        called = true;
        return uichannel::MethodReply::Success(call.args);
      });
      Bytes reply = ch.HandleMessage(in);
      auto call = uichannel::DecodeMethodCall(in);
      Check(called == call.has_value(), "the handler runs for a call that decodes");
      if (!call) {
        Check(reply.empty(), "a call that does not decode is answered as not implemented");
        break;
      }
      auto r = uichannel::DecodeReply(reply);
      Check(r.has_value() && r->kind == uichannel::MethodReply::Kind::kSuccess,
            "the handler's answer comes back");
      Check(uichannel::EncodeValue(r->result) == uichannel::EncodeValue(call->args),
            "the answer carries the arguments");
      break;
    }
  }
  return 0;
}
