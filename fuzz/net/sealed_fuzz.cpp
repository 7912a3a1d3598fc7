// The peer path's hello and sealed frames, as the viewer reads what a host sends.
//
// First byte even: the input is the host's hello and what follows it on the wire; the hello is
// accepted exactly when it is the host hello of the session key and id for the nonce it
// carries. First byte odd: the rest describes frames that the target seals with the session's
// keys, some replayed, reordered, cut or tampered with; the reader delivers exactly the
// plaintext of the frames before the first bad one and then fails, and a sealed writer makes
// exactly those frames of the same plaintext.
#include <cstring>
#include <string>
#include <vector>

#include "peerpath/crypto.h"
#include "peerpath/path.h"
#include "util/fuzzconn.h"

namespace {

using qel::Bytes;
using qel::ByteView;
using qel::fuzz::Check;
namespace pp = qel::peerpath;

constexpr std::string_view kSession = "sess-42";

const Bytes& SessionKey() {
  static const Bytes k = [] {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  return k;
}

pp::HelloNonce NonceFrom(std::uint8_t from) {
  pp::HelloNonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(from + i);
  return n;
}

pp::HandshakeOptions PinnedNonce(std::uint8_t from) {
  pp::HandshakeOptions o;
  o.random = [from](qel::MutableByteView out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(from + i);
    return qel::Error();
  };
  return o;
}

// Reads c to its end or first failure; whether it failed other than at end of stream.
bool ReadAllOf(qel::Conn& c, std::string& out, std::size_t step) {
  std::vector<std::uint8_t> buf(step);
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return !qel::Is(n.error(), qel::ErrEOF);
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

void PutBE(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// One frame as a peer of that role sends it: length, counter, ciphertext and tag.
Bytes Seal(pp::gcmCipher& cipher, std::string_view plain, std::uint64_t counter,
           std::uint8_t role) {
  Bytes f(12 + plain.size() + pp::kTagSize);
  PutBE(f.data(), 8 + plain.size() + pp::kTagSize, 4);
  PutBE(f.data() + 4, counter, 8);
  Check(!cipher.Seal(pp::frameNonce(role, counter), qel::AsBytes(plain), f.data() + 12), "seal");
  return f;
}

void Hello(std::string_view in) {
  auto conn = std::make_shared<qel::fuzz::FixedConn>(std::string(in));
  auto sealed = pp::Handshake(conn, SessionKey(), kSession, false, PinnedNonce(0xb0));
  // What a host of this session would have sent, for the nonce the input carries.
  bool genuine = false;
  if (in.size() >= pp::kHelloFixedSize + kSession.size()) {
    pp::HelloNonce nonce;
    std::memcpy(nonce.data(), in.data() + pp::kHelloHeadSize + kSession.size(), nonce.size());
    Bytes want = pp::encodeHello(SessionKey(), pp::kRoleHost, kSession, nonce);
    genuine = std::memcmp(want.data(), in.data(), want.size()) == 0;
  }
  Check(sealed.has_value() == genuine, "a hello is accepted exactly when it is genuine");
  if (!sealed) return;
  std::string out;
  ReadAllOf(**sealed, out, 4096);
  Check(out.size() <= in.size(), "no more plaintext than input");
}

void Frames(qel::fuzz::Input& in) {
  auto keys = pp::deriveKeys(SessionKey(), NonceFrom(0xa0), NonceFrom(0xb0));
  Check(keys.has_value(), "keys");
  auto cipher = pp::gcmCipher::New(keys->host_to_viewer);
  Check(cipher.has_value(), "cipher");

  std::string wire, want;
  std::vector<std::string> good;  // plaintexts of the frames before the first bad one
  bool bad = false;
  std::uint64_t ctr = 0;
  for (int i = 0; i < 64 && !in.Empty(); ++i) {
    std::uint8_t how = in.Byte();
    std::string_view plain = in.Piece(3000);
    std::uint64_t use = ctr + 1;
    switch ((how >> 1) & 3) {
      case 1:
        use = ctr;
        break;  // replayed
      case 2:
        use = ctr + 2;
        break;  // one dropped
      case 3:
        use = 0;
        break;
    }
    std::uint8_t role = (how & 8) ? pp::kRoleViewer : pp::kRoleHost;
    Bytes f = Seal(**cipher, plain, use, role);
    bool tamper = how & 1;
    if (tamper) f[in.Below(static_cast<std::uint32_t>(f.size()))] ^= 1 + (in.Byte() & 0x7f);
    bool cut = (how & 0x30) == 0x30 && !in.Empty();
    if (cut) f.resize(in.Below(static_cast<std::uint32_t>(f.size())));
    if (f.empty()) continue;  // cut away whole: the frame was never sent
    wire.append(qel::AsString(f));
    if (bad) continue;
    if (tamper || cut || use != ctr + 1 || role != pp::kRoleHost) {
      bad = true;
      continue;
    }
    good.emplace_back(plain);
    want.append(plain);
    ctr = use;
  }

  std::size_t step = 1 + in.Byte() * 40;
  auto conn = std::make_shared<qel::fuzz::FixedConn>(wire, in.Byte() % 64);
  auto reader = pp::newSecureConn(conn, pp::kRoleViewer, *keys);
  Check(reader.has_value(), "reader");
  std::string got;
  bool failed = ReadAllOf(**reader, got, step);
  Check(got == want, "the plaintext of the good frames, and nothing after them");
  Check(failed == bad, "a bad frame fails the read");

  // A host writing the same plaintext makes the same frames, except that an empty write sends
  // nothing (and uses no counter).
  auto out = std::make_shared<qel::fuzz::FixedConn>("");
  auto writer = pp::newSecureConn(out, pp::kRoleHost, *keys);
  Check(writer.has_value(), "writer");
  std::string expect_wire;
  std::uint64_t sent = 0;
  for (const auto& p : good) {
    Check(!qel::WriteAll(**writer, qel::AsBytes(p)), "write");
    if (p.empty()) continue;
    expect_wire.append(qel::AsString(Seal(**cipher, p, ++sent, pp::kRoleHost)));
  }
  Check(out->Written() == expect_wire, "the writer's frames are the canonical ones");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::QuietLogs();
  qel::fuzz::Input in(data, size);
  if ((in.Byte() & 1) == 0) {
    Hello(in.Rest());
  } else {
    Frames(in);
  }
  return 0;
}
