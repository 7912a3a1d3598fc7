#include "peerpath/path.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/encoding.h"

namespace qel::peerpath {

const Error& ErrRejected = *new Error("peerpath: rejected");
const Error& ErrUpgrade = *new Error("peerpath: upgrade");

bool isRawStream(Conn& c) {
  auto* r = Capability<RawStreamer>(c);
  return r && r->IsRawStream();
}

std::optional<Signal> connDoneOf(Conn& c) {
  auto* d = Capability<DoneNotifier>(c);
  if (!d) return std::nullopt;
  return d->connDone();
}

namespace {

const Error errAuth("peerpath: message authentication failed");

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void putBe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// secureConn seals every byte in AES-256-GCM frames: [n u32][counter u64][ciphertext][tag].
// Each direction has its own key; counters start at 0 and the first frame carries 1.
class secureConn final : public Conn, public Unwrapper, public RawStreamer, public DoneNotifier {
 public:
  secureConn(ConnPtr conn, std::uint8_t own_role, std::unique_ptr<gcmCipher> seal,
             std::unique_ptr<gcmCipher> open)
      : conn_(std::move(conn)),
        own_role_(own_role),
        peer_role_(own_role == kRoleHost ? kRoleViewer : kRoleHost),
        seal_(std::move(seal)),
        wbuf_(4 + kCounterSize + kMaxChunk + kTagSize),
        open_(std::move(open)),
        in_(4 + kMaxFrameLen),
        plain_(kMaxFrameLen) {}

  Result<std::size_t> Read(MutableByteView buf) override {
    std::lock_guard lk(rmu_);
    if (plain_off_ < plain_len_) return takePlain(buf);
    if (rerr_) return Unexpected(rerr_);
    if (buf.empty()) return 0;
    return readFrame(buf);
  }

  Result<std::size_t> Write(ByteView data) override {
    std::lock_guard lk(wmu_);
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t k = std::min(kMaxChunk, data.size() - done);
      ++send_ctr_;
      std::uint8_t* p = wbuf_.data();
      putBe32(p, static_cast<std::uint32_t>(kCounterSize + k + kTagSize));
      putBe64(p + 4, send_ctr_);
      if (Error e = seal_->Seal(frameNonce(own_role_, send_ctr_), data.subspan(done, k),
                                p + 4 + kCounterSize)) {
        return Unexpected(e);
      }
      // The length goes first as a write of its own, then counter and ciphertext; a carrier
      // that can sends both writes in one go.
      const ByteView parts[2] = {ByteView(p, 4), ByteView(p + 4, kCounterSize + k + kTagSize)};
      if (Error e = WriteParts(*conn_, parts)) return Unexpected(e);
      done += k;
    }
    return done;
  }

  Error Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  ConnPtr Underlying() const override { return conn_; }
  bool IsRawStream() const override { return isRawStream(*conn_); }
  std::optional<Signal> connDone() const override { return connDoneOf(*conn_); }

 private:
  std::size_t takePlain(MutableByteView buf) {
    std::size_t n = std::min(buf.size(), plain_len_ - plain_off_);
    std::memcpy(buf.data(), plain_.data() + plain_off_, n);
    plain_off_ += n;
    return n;
  }

  // Makes at least need bytes of the input buffer available. Bytes already buffered are kept
  // across a time-out, so a read that timed out can be retried.
  Error fill(std::size_t need) {
    while (in_end_ - in_start_ < need) {
      if (in_start_ > 0 && in_start_ + need > in_.size()) {
        std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
        in_end_ -= in_start_;
        in_start_ = 0;
      }
      auto n = conn_->Read(MutableByteView(in_).subspan(in_end_));
      if (!n) {
        Error e = n.error();
        if (IsTimeout(e)) return e;
        if (Is(e, ErrEOF) && in_end_ > in_start_) e = ErrUnexpectedEOF;
        rerr_ = e;
        return e;
      }
      in_end_ += *n;
    }
    return {};
  }

  Result<std::size_t> readFrame(MutableByteView buf) {
    if (Error e = fill(4)) return Unexpected(e);
    std::uint32_t n = be32(in_.data() + in_start_);
    if (n < kMinFrameLen || n > kMaxFrameLen) {
      rerr_ = Wrapf(ErrUnexpectedEOF, "peerpath: frame length {}", n);
      return Unexpected(rerr_);
    }
    if (Error e = fill(4 + std::size_t{n})) return Unexpected(e);
    const std::uint8_t* frame = in_.data() + in_start_ + 4;
    std::uint64_t ctr = be64(frame);
    // Only the next counter in sequence opens: a replayed, reordered or dropped frame fails
    // like one that fails authentication.
    if (ctr != recv_ctr_ + 1) {
      rerr_ = errAuth;
      return Unexpected(rerr_);
    }
    ByteView sealed(frame + kCounterSize, n - kCounterSize);
    std::size_t plen = sealed.size() - kTagSize;
    bool direct = buf.size() >= plen;
    std::uint8_t* out = direct ? buf.data() : plain_.data();
    if (Error e = open_->Open(frameNonce(peer_role_, ctr), sealed, out)) {
      rerr_ = e;
      return Unexpected(e);
    }
    recv_ctr_ = ctr;
    in_start_ += 4 + std::size_t{n};
    if (in_start_ == in_end_) in_start_ = in_end_ = 0;
    if (direct) return plen;
    plain_off_ = 0;
    plain_len_ = plen;
    return takePlain(buf);
  }

  const ConnPtr conn_;
  const std::uint8_t own_role_, peer_role_;

  std::mutex wmu_;  // one write's frames stand together; guards send_ctr_ and wbuf_
  std::unique_ptr<gcmCipher> seal_;
  std::uint64_t send_ctr_ = 0;
  Bytes wbuf_;

  std::mutex rmu_;  // guards everything below
  std::unique_ptr<gcmCipher> open_;
  std::uint64_t recv_ctr_ = 0;
  Bytes in_;  // raw bytes read from conn_, not yet opened
  std::size_t in_start_ = 0, in_end_ = 0;
  Bytes plain_;  // the undelivered rest of the last opened frame
  std::size_t plain_off_ = 0, plain_len_ = 0;
  Error rerr_;  // a failed read leaves the connection unusable
};

}  // namespace

Result<ConnPtr> newSecureConn(ConnPtr conn, std::uint8_t own_role, const DirectionKeys& keys) {
  const Key& send = own_role == kRoleHost ? keys.host_to_viewer : keys.viewer_to_host;
  const Key& recv = own_role == kRoleHost ? keys.viewer_to_host : keys.host_to_viewer;
  auto seal = gcmCipher::New(send);
  if (!seal) return Unexpected(seal.error());
  auto open = gcmCipher::New(recv);
  if (!open) return Unexpected(open.error());
  return std::make_shared<secureConn>(std::move(conn), own_role, std::move(*seal),
                                      std::move(*open));
}

Result<ConnPtr> Handshake(ConnPtr conn, ByteView key, std::string_view session_id, bool is_host,
                          const HandshakeOptions& options) {
  auto fail = [&](Error e) -> Result<ConnPtr> {
    (void)conn->Close();
    return Unexpected(std::move(e));
  };
  if (key.size() != kKeySize || session_id.empty() || session_id.size() > kMaxSessionID) {
    return fail(ErrRejected);
  }
  const std::uint8_t own_role = is_host ? kRoleHost : kRoleViewer;
  Clock& clock = options.clock ? *options.clock : RealClock();

  // The deadline ends the hello on carriers that honour it (connection deadlines are in real
  // time); the timer, on the given clock, ends it on every other carrier.
  (void)conn->SetDeadline(RealClock().Now() + kHelloTimeout);
  std::weak_ptr<Conn> weak = conn;
  auto timer = clock.AfterFunc(kHelloTimeout, [weak] {
    if (auto c = weak.lock()) (void)c->Close();
  });
  struct stopTimer {
    std::shared_ptr<Timer>& t;
    ~stopTimer() { t->Stop(); }
  } stop{timer};

  HelloNonce own_nonce{};
  Error rerr = options.random ? options.random(own_nonce) : FillRandom(own_nonce);
  if (rerr) return fail(rerr);

  if (Error e = WriteAll(*conn, encodeHello(key, own_role, session_id, own_nonce))) {
    return fail(e);
  }

  std::array<std::uint8_t, kHelloHeadSize> head{};
  if (Error e = ReadFull(*conn, head)) return fail(e);
  const std::uint8_t role = head[4];
  const std::size_t len = head[5];
  if (std::memcmp(head.data(), kHelloMagic.data(), kHelloMagic.size()) != 0 || len < 1 ||
      len > kMaxSessionID || (role != kRoleHost && role != kRoleViewer)) {
    return fail(ErrRejected);
  }

  Bytes rest(len + kHelloNonceSize + kMacSize);
  if (Error e = ReadFull(*conn, rest)) return fail(e);
  ByteView peer_sid(rest.data(), len);
  HelloNonce peer_nonce{};
  std::memcpy(peer_nonce.data(), rest.data() + len, kHelloNonceSize);
  Mac want = helloMAC(key, role, peer_sid, peer_nonce);
  if (CRYPTO_memcmp(want.data(), rest.data() + len + kHelloNonceSize, kMacSize) != 0) {
    return fail(ErrRejected);
  }
  if (AsString(peer_sid) != session_id || role == own_role) return fail(ErrRejected);

  (void)conn->SetDeadline(kNoDeadline);
  // The timer may have closed the connection just before it was stopped.
  if (!timer->Stop()) return fail(ErrDeadlineExceeded);

  const HelloNonce& host_nonce = is_host ? own_nonce : peer_nonce;
  const HelloNonce& viewer_nonce = is_host ? peer_nonce : own_nonce;
  auto keys = deriveKeys(key, host_nonce, viewer_nonce);
  if (!keys) return fail(keys.error());
  auto sealed = newSecureConn(conn, own_role, *keys);
  OPENSSL_cleanse(keys->host_to_viewer.data(), kKeySize);
  OPENSSL_cleanse(keys->viewer_to_host.data(), kKeySize);
  if (!sealed) return fail(sealed.error());
  return sealed;
}

}  // namespace qel::peerpath
