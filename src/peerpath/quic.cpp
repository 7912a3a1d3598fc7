#include "peerpath/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "peerpath/path.h"

namespace qel::peerpath {

namespace {

// Host windows, and the viewer's when it offers only yamux.
constexpr std::uint64_t kHostStreamWindow = 128 * 1024;
constexpr std::uint64_t kHostMaxStreamWindow = 256 * 1024;
constexpr std::uint64_t kHostConnWindow = 256 * 1024;
constexpr std::uint64_t kHostMaxConnWindow = 512 * 1024;
// The viewer's windows when it offers the raw stream.
constexpr std::uint64_t kViewerStreamWindow = 48 * 1024;
constexpr std::uint64_t kViewerMaxStreamWindow = 64 * 1024;
constexpr std::uint64_t kViewerConnWindow = 128 * 1024;
constexpr std::uint64_t kViewerMaxConnWindow = 256 * 1024;
// Stream bytes a writer may have queued and not yet acknowledged.
constexpr std::size_t kSendBuffer = 1 << 20;
constexpr std::size_t kChunk = 64 * 1024;
// Received stream bytes are kept in chunks of this size.
constexpr std::size_t kRecvChunk = 64 * 1024;
// Packets written per send while more are ready.
constexpr std::size_t kSendBurst = 16;
// The reading task's buffers: datagrams taken per batch, and the largest datagram.
constexpr std::size_t kReadBatch = 16;
constexpr std::size_t kMaxDatagram = 65536;
// While the stream flows (a batch brought stream bytes, or the peer acknowledged written bytes)
// and batches come at most this far apart, the reading task keeps taking the socket without
// sleeping for this long after each such batch: the next datagrams come well within it, and a
// thread that sleeps between them costs a wake-up each time, far dearer on a virtual machine's
// idle cores than the polling. Keep-alives, a quiet stream, a paced stream and a slow link,
// whose batches come further apart, are not followed by polling.
constexpr Duration kPollAfterData = std::chrono::microseconds(200);
// The read deadline of a poll: long past, so a read returns at once when nothing is queued.
constexpr TimePoint kPollDeadline{std::chrono::nanoseconds(1)};
// How long a close waits for the peer to acknowledge what was written.
constexpr Duration kCloseLinger = std::chrono::seconds(1);

const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp nowTS() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

TimePoint fromTS(ngtcp2_tstamp ts) {
  return TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(ts)));
}

Error gnutlsError(std::string_view what, int rc) {
  return Errorf("peerpath: {}: {}", what, gnutls_strerror(rc));
}

Error quicError(std::string_view what, int rc) {
  return Errorf("peerpath: quic {}: {}", what, ngtcp2_strerror(rc));
}

void randomFill(std::uint8_t* p, std::size_t n) {
  (void)FillRandom(MutableByteView(p, n));
}

// Certificate and key of one accept.
struct HostCredentials {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  ~HostCredentials() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

Error makeCredentials(WallTime now, HostCredentials& out) {
  int rc = gnutls_x509_privkey_init(&out.key);
  if (rc == 0) {
    rc = gnutls_x509_privkey_generate(out.key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  if (rc == 0) rc = gnutls_x509_crt_init(&out.crt);
  if (rc != 0) return gnutlsError("certificate key", rc);
  // A serial below 2^62: 8 random bytes with the top two bits cleared.
  std::uint8_t serial[8];
  if (Error e = FillRandom(MutableByteView(serial, sizeof serial))) return e;
  serial[0] &= 0x3F;
  auto secs = std::chrono::system_clock::to_time_t(now);
  const char* cn = "qel-peer";
  unsigned int usage = GNUTLS_KEY_DIGITAL_SIGNATURE;
  if ((rc = gnutls_x509_crt_set_version(out.crt, 3)) != 0 ||
      (rc = gnutls_x509_crt_set_serial(out.crt, serial, sizeof serial)) != 0 ||
      (rc = gnutls_x509_crt_set_activation_time(out.crt, secs - 3600)) != 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(out.crt, secs + 24 * 3600)) != 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(out.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                          std::strlen(cn))) != 0 ||
      (rc = gnutls_x509_crt_set_key(out.crt, out.key)) != 0 ||
      (rc = gnutls_x509_crt_set_key_usage(out.crt, usage)) != 0 ||
      (rc = gnutls_x509_crt_set_key_purpose_oid(out.crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) != 0 ||
      (rc = gnutls_x509_crt_sign2(out.crt, out.crt, out.key, GNUTLS_DIG_SHA256, 0)) != 0) {
    return gnutlsError("certificate", rc);
  }
  return {};
}

// One QUIC connection with its single stream. Its reading task owns the socket's reads while
// the connection lives; every ngtcp2 call is made under mu_.
class quicConn final : public Conn, public RawStreamer, public DoneNotifier, public HalfCloser {
 public:
  quicConn(std::shared_ptr<PacketConn> sock, UDPAddr peer, bool server)
      : sock_(std::move(sock)),
        batcher_(dynamic_cast<PacketBatcher*>(sock_.get())),
        peer_(std::move(peer)),
        server_(server) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<quicConn*>(r->user_data)->conn_;
    };
    ref_.user_data = this;
  }

  ~quicConn() override {
    stopTransport();
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  // Sets up TLS and, for a client, the connection; then starts the reading task.
  Error start(const quicOptions& o, HostCredentials* host) {
    options_ = o;
    local_sa_ = SocketAddressOf(sock_->LocalAddr());
    remote_sa_ = SocketAddressOf(peer_);
    if (local_sa_.len == 0 || remote_sa_.len == 0) return Error("peerpath: quic address");
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_sa_.bytes);
    path_.local.addrlen = local_sa_.len;
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_sa_.bytes);
    path_.remote.addrlen = remote_sa_.len;
    path_.user_data = nullptr;

    int rc = gnutls_certificate_allocate_credentials(&cred_);
    if (rc != 0) return gnutlsError("tls credentials", rc);
    if (host) {
      rc = gnutls_certificate_set_x509_key(cred_, &host->crt, 1, host->key);
      if (rc < 0) return gnutlsError("tls certificate", rc);
    }
    rc = gnutls_init(&tls_, server_ ? GNUTLS_SERVER : GNUTLS_CLIENT);
    if (rc != 0) return gnutlsError("tls", rc);
    rc = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                 : ngtcp2_crypto_gnutls_configure_client_session(tls_);
    if (rc != 0) return Error("peerpath: quic tls setup");
    if ((rc = gnutls_priority_set_direct(tls_, kPriority, nullptr)) != 0) {
      return gnutlsError("tls priority", rc);
    }
    if ((rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_)) != 0) {
      return gnutlsError("tls credentials", rc);
    }
    std::vector<gnutls_datum_t> protos;
    for (auto& a : options_.alpns) {
      protos.push_back(
          {reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    }
    unsigned flags = server_ ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0;
    if ((rc = gnutls_alpn_set_protocols(tls_, protos.data(), protos.size(), flags)) != 0) {
      return gnutlsError("tls alpn", rc);
    }
    gnutls_session_set_ptr(tls_, &ref_);

    if (!server_) {
      ngtcp2_cid dcid, scid;
      dcid.datalen = 18;
      scid.datalen = 16;
      randomFill(dcid.data, dcid.datalen);
      randomFill(scid.data, scid.datalen);
      std::lock_guard lk(mu_);
      if (Error e = newConn(dcid, scid, nullptr, NGTCP2_PROTO_VER_V1)) return e;
      flushLocked();
    }
    io_ = std::jthread([this] { loop(); });
    return {};
  }

  // Waits until the handshake is done and the stream exists (the client opens it), or the
  // connection fails, or ctx ends.
  Error waitStream(const Context& ctx) {
    auto unhook = AfterFunc(ctx, [this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    Error out;
    for (;;) {
      if (done_) {
        out = err_ ? err_ : ErrClosed;
        break;
      }
      if (ctx.Done()) {
        out = ctx.Err();
        break;
      }
      if (handshake_done_ && !server_ && stream_ < 0) {
        int64_t sid = -1;
        int rc = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
        if (rc == 0) {
          stream_ = sid;
        } else if (rc != NGTCP2_ERR_STREAM_ID_BLOCKED) {
          out = quicError("open stream", rc);
          break;
        }
      }
      if (handshake_done_ && stream_ >= 0) break;
      cv_.wait(lk);
    }
    lk.unlock();
    unhook();
    return out;
  }

  bool raw() const {
    std::lock_guard lk(mu_);
    return raw_;
  }

  // Closes the connection with this reason and stops the transport; the socket stays open.
  void abort(std::string_view reason) {
    {
      std::lock_guard lk(mu_);
      sendCloseLocked(reason);
    }
    stopTransport();
    (void)sock_->SetReadDeadline(kNoDeadline);
  }

  // Conn.
  Result<std::size_t> Read(MutableByteView buf) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (recv_bytes_ > 0) {
        std::size_t n = takeLocked(buf);
        if (!done_ && stream_ >= 0) {
          ngtcp2_conn_extend_max_stream_offset(conn_, stream_, n);
          ngtcp2_conn_extend_max_offset(conn_, n);
          flush(lk);
        }
        return n;
      }
      if (buf.empty()) return 0;
      if (closed_) return Unexpected(ErrClosed);
      if (recv_fin_) return Unexpected(ErrEOF);
      if (done_) return Unexpected(err_ ? err_ : ErrEOF);
      // While this call waits, the reading task puts arriving bytes straight into buf and gives
      // their credit back then, so that the peer need not wait for this thread to be scheduled.
      bool direct = !reader_;
      if (direct) {
        reader_ = &buf;
        reader_got_ = 0;
      }
      Error e = waitLocked(lk, read_deadline_);
      if (direct) {
        reader_ = nullptr;
        if (reader_got_ > 0) return reader_got_;
      }
      if (e) return Unexpected(e);
    }
  }

  Result<std::size_t> Write(ByteView buf) override {
    std::unique_lock lk(mu_);
    std::size_t done = 0;
    while (done < buf.size()) {
      if (closed_) return Unexpected(ErrClosed);
      if (done_) return Unexpected(err_ ? err_ : ErrClosed);
      if (fin_queued_ || send_shut_) return Unexpected(ErrClosed);
      std::size_t queued = static_cast<std::size_t>(total_ - acked_);
      if (queued < kSendBuffer) {
        std::size_t n = std::min({buf.size() - done, kSendBuffer - queued, kChunk});
        chunks_.emplace_back(buf.begin() + done, buf.begin() + done + n);
        total_ += n;
        done += n;
        flush(lk);
        continue;
      }
      if (Error e = waitLocked(lk, write_deadline_)) {
        if (done > 0) return done;
        return Unexpected(e);
      }
    }
    return done;
  }

  Error CloseWrite() override {
    std::lock_guard lk(mu_);
    if (closed_ || done_) return ErrClosed;
    fin_queued_ = true;
    flushLocked();
    return {};
  }

  Error Close() override {
    {
      std::unique_lock lk(mu_);
      if (closed_) return {};
      closed_ = true;
      cv_.notify_all();
      if (!done_ && conn_) {
        if (stream_ >= 0) ngtcp2_conn_shutdown_stream_read(conn_, stream_, 0);
        fin_queued_ = true;
        flushLocked();
        // Let the peer take what was written before the connection goes.
        TimePoint until = std::chrono::steady_clock::now() + kCloseLinger;
        while (!done_ && acked_ < total_ && std::chrono::steady_clock::now() < until) {
          cv_.wait_until(lk, until);
        }
        sendCloseLocked("closed");
      }
    }
    stopTransport();
    (void)sock_->Close();
    return {};
  }

  Addr LocalAddr() const override { return {"udp", sock_->LocalAddr().String()}; }
  Addr RemoteAddr() const override { return {"udp", peer_.String()}; }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    cv_.notify_all();
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    write_deadline_ = t;
    cv_.notify_all();
    return {};
  }

  bool IsRawStream() const override { return raw(); }
  std::optional<Signal> connDone() const override { return done_sig_; }

 private:
  Error newConn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original,
                std::uint32_t version) {
    ngtcp2_callbacks cb{};
    cb.client_initial = server_ ? nullptr : ngtcp2_crypto_client_initial_cb;
    cb.recv_client_initial = server_ ? ngtcp2_crypto_recv_client_initial_cb : nullptr;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = server_ ? nullptr : ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      randomFill(dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void*) {
      cid->datalen = cidlen;
      randomFill(cid->data, cidlen);
      randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      auto* self = static_cast<quicConn*>(ud);
      gnutls_datum_t proto{};
      if (gnutls_alpn_get_selected_protocol(self->tls_, &proto) == 0) {
        self->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
      }
      self->raw_ = self->alpn_ == kALPNRaw;
      self->handshake_done_ = true;
      return 0;
    };
    cb.stream_open = [](ngtcp2_conn*, int64_t id, void* ud) {
      auto* self = static_cast<quicConn*>(ud);
      if (self->server_ && self->stream_ < 0 && ngtcp2_is_bidi_stream(id)) self->stream_ = id;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* c, std::uint32_t flags, int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* ud, void*) {
      auto* self = static_cast<quicConn*>(ud);
      if (id != self->stream_ || self->closed_) {
        // Nobody reads it: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(c, id, len);
        ngtcp2_conn_extend_max_offset(c, len);
        return 0;
      }
      if (self->reader_ && self->recv_bytes_ == 0) {
        // A caller waits in Read: its buffer takes what fits, the stream's order kept (nothing
        // is queued before these bytes), and the credit goes back as Read would give it.
        std::size_t n = std::min(len, self->reader_->size() - self->reader_got_);
        // A frame that only ends the stream carries no data (and a null pointer).
        if (n > 0) std::memcpy(self->reader_->data() + self->reader_got_, data, n);
        self->reader_got_ += n;
        ngtcp2_conn_extend_max_stream_offset(c, id, n);
        ngtcp2_conn_extend_max_offset(c, n);
        data += n;
        len -= n;
      }
      if (len > 0) self->appendLocked(data, len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->recv_fin_ = true;
      self->wake_ = true;
      self->stream_rx_ = true;
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, std::uint64_t offset,
                                     std::uint64_t len, void* ud, void*) {
      auto* self = static_cast<quicConn*>(ud);
      if (id == self->stream_) self->ackedLocked(offset + len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, int64_t id, std::uint64_t, void* ud, void*) {
      auto* self = static_cast<quicConn*>(ud);
      if (id == self->stream_) {
        self->recv_fin_ = true;
        self->send_shut_ = true;
        self->wake_ = true;
      }
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
      auto* self = static_cast<quicConn*>(ud);
      if (id == self->stream_) {
        self->recv_fin_ = true;
        self->wake_ = true;
      }
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, std::uint64_t, void* ud, void*) {
      auto* self = static_cast<quicConn*>(ud);
      if (id == self->stream_) {
        self->send_shut_ = true;
        self->wake_ = true;
      }
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowTS();
    settings.handshake_timeout = static_cast<ngtcp2_duration>(kQUICLimit.count());

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    bool small = !server_ && std::find(options_.alpns.begin(), options_.alpns.end(),
                                       std::string(kALPNRaw)) != options_.alpns.end();
    std::uint64_t sw = small ? kViewerStreamWindow : kHostStreamWindow;
    std::uint64_t cw = small ? kViewerConnWindow : kHostConnWindow;
    // ngtcp2 grows the windows up to these as the peer keeps them full.
    settings.max_stream_window = small ? kViewerMaxStreamWindow : kHostMaxStreamWindow;
    settings.max_window = small ? kViewerMaxConnWindow : kHostMaxConnWindow;
    params.initial_max_stream_data_bidi_local = sw;
    params.initial_max_stream_data_bidi_remote = sw;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = cw;
    params.initial_max_streams_bidi = server_ ? 1 : 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options_.idle.count());
    if (original) params.original_dcid = *original;

    int rc = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path_, version, &cb, &settings,
                                              &params, nullptr, this)
                     : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, version, &cb, &settings,
                                              &params, nullptr, this);
    if (rc != 0) return quicError("connection", rc);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ngtcp2_conn_set_keep_alive_timeout(conn_,
                                       static_cast<ngtcp2_duration>(options_.keep_alive.count()));
    return {};
  }

  void appendLocked(const std::uint8_t* data, std::size_t len) {
    if (recv_.empty() || recv_.back().capacity() - recv_.back().size() < len) {
      recv_.emplace_back().reserve(std::max(len, kRecvChunk));
    }
    recv_.back().insert(recv_.back().end(), data, data + len);
    recv_bytes_ += len;
  }

  std::size_t takeLocked(MutableByteView buf) {
    std::size_t n = 0;
    while (n < buf.size() && !recv_.empty()) {
      Bytes& front = recv_.front();
      std::size_t take = std::min(buf.size() - n, front.size() - recv_off_);
      std::memcpy(buf.data() + n, front.data() + recv_off_, take);
      n += take;
      recv_off_ += take;
      if (recv_off_ == front.size()) {
        recv_.pop_front();
        recv_off_ = 0;
      }
    }
    recv_bytes_ -= n;
    return n;
  }

  void ackedLocked(std::uint64_t upto) {
    if (upto <= acked_) return;
    acked_ = upto;
    while (!chunks_.empty() && chunk_base_ + chunks_.front().size() <= acked_) {
      chunk_base_ += chunks_.front().size();
      chunks_.pop_front();
    }
    // A blocked writer is woken once a whole chunk fits again (not for every few packets acked),
    // Close's linger once everything is acked.
    if (acked_ == total_ || total_ - acked_ + kChunk <= kSendBuffer) wake_ = true;
  }

  // The reading task: feeds datagrams from the peer and timer expiries to ngtcp2. After one
  // datagram it takes whatever else is already queued on the socket, then handles the batch
  // under one lock, with one flush and one wake-up of the waiting caller.
  void loop() {
    struct slot {
      std::unique_ptr<std::uint8_t[]> data =
          std::make_unique_for_overwrite<std::uint8_t[]>(kMaxDatagram);
      std::size_t size = 0;
      UDPAddr from;
    };
    std::vector<slot> batch(kReadBatch);
    std::vector<Datagram> dgrams(kReadBatch);
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      dgrams[i].buf = MutableByteView(batch[i].data.get(), kMaxDatagram);
    }
    TimePoint poll_until{}, last_batch{};
    for (;;) {
      // Polling: a deadline in the past makes the read return at once when nothing is queued,
      // and draining_ keeps the other threads' timer changes off the socket meanwhile.
      const bool poll = batcher_ && std::chrono::steady_clock::now() < poll_until;
      {
        std::lock_guard lk(mu_);
        if (stopping_ || done_) return;
        draining_ = poll;
        if (poll) {
          if (armed_ != kPollDeadline) setReadDeadlineLocked(kPollDeadline);
        } else {
          armTimerLocked();
        }
      }
      if (batcher_) {
        // Every datagram already queued comes in one call, senders compared without text.
        auto got = batcher_->ReadBatch(dgrams);
        if (!got) {
          if (poll && IsTimeout(got.error())) {
            // Nothing queued yet: ngtcp2's timer still runs when due, and the other threads
            // get the core.
            {
              std::lock_guard lk(mu_);
              if (stopping_ || done_ || !expireLocked(true)) return;
            }
            std::this_thread::yield();
            continue;
          }
          if (!handleReadError(got.error())) return;
          continue;
        }
        std::unique_lock lk(mu_);
        if (stopping_ || done_) return;
        stream_rx_ = false;
        const std::uint64_t acked_before = acked_;
        for (std::size_t i = 0; i < *got; ++i) {
          const Datagram& d = dgrams[i];
          ByteView pkt(d.buf.data(), d.size);
          if (SameSocketAddress(d.from, remote_sa_)) {
            if (!handleLocked(pkt)) return;
          } else if (server_) {
            refuseStranger(pkt, UDPAddrOf(d.from));
          }
        }
        // Poll on only while the stream moved in this batch (bytes came, or the peer acknowledged
        // bytes written) and batches come close together.
        const TimePoint at = std::chrono::steady_clock::now();
        if ((stream_rx_ || acked_ > acked_before) && (poll || at - last_batch < kPollAfterData)) {
          poll_until = at + kPollAfterData;
        }
        last_batch = at;
        bool wake = wake_ || !handshake_done_ || stream_ < 0;
        wake_ = false;
        flush(lk, &wake);
        lk.unlock();
        if (wake) cv_.notify_all();
        continue;
      }
      auto got = sock_->ReadFrom(MutableByteView(batch[0].data.get(), kMaxDatagram));
      if (!got) {
        if (!handleReadError(got.error())) return;
        continue;
      }
      batch[0].size = got->first;
      batch[0].from = std::move(got->second);
      std::size_t n = 1;
      {
        // A deadline in the past makes the reads below return at once when nothing is queued.
        std::lock_guard lk(mu_);
        if (stopping_ || done_) return;
        draining_ = true;
        setReadDeadlineLocked(TimePoint(std::chrono::nanoseconds(1)));
      }
      Error read_err;
      while (n < batch.size()) {
        auto more = sock_->ReadFrom(MutableByteView(batch[n].data.get(), kMaxDatagram));
        if (!more) {
          if (!IsTimeout(more.error())) read_err = more.error();
          break;
        }
        batch[n].size = more->first;
        batch[n].from = std::move(more->second);
        ++n;
      }
      std::unique_lock lk(mu_);
      if (stopping_ || done_) return;
      draining_ = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!handleLocked(ByteView(batch[i].data.get(), batch[i].size), batch[i].from)) return;
      }
      if (read_err) {
        finishLocked(read_err);
        return;
      }
      // While the connection is being set up every packet may matter to waitStream.
      bool wake = wake_ || !handshake_done_ || stream_ < 0;
      wake_ = false;
      flush(lk, &wake);
      lk.unlock();
      if (wake) cv_.notify_all();
    }
  }

  // A failed read: a time-out is ngtcp2's timer falling due, anything else ends the connection.
  // False when the task is to end.
  bool handleReadError(const Error& err) {
    std::lock_guard lk(mu_);
    if (stopping_ || done_) return false;
    if (!IsTimeout(err)) {
      finishLocked(err);
      return false;
    }
    return expireLocked(false);
  }

  // Runs ngtcp2's timer (only once it is due when only_due) and sends what it makes; false when
  // the connection has ended.
  bool expireLocked(bool only_due) {
    if (!conn_) return true;
    ngtcp2_tstamp now = nowTS();
    if (only_due && ngtcp2_conn_get_expiry(conn_) > now) return true;
    int rc = ngtcp2_conn_handle_expiry(conn_, now);
    if (rc != 0) {
      finishLocked(rc == NGTCP2_ERR_IDLE_CLOSE ? Error("peerpath: quic idle time-out")
                                               : quicError("timer", rc));
      return false;
    }
    flushLocked();
    return true;
  }

  // Feeds one datagram to ngtcp2, refusing it unless it comes from the peer; false when the
  // connection has ended.
  bool handleLocked(ByteView pkt, const UDPAddr& from) {
    // Only the peer's packets count; a connection from elsewhere is refused.
    if (!(from == peer_)) {
      if (server_) refuseStranger(pkt, from);
      return true;
    }
    return handleLocked(pkt);
  }

  // Feeds one datagram from the peer to ngtcp2; false when the connection has ended.
  bool handleLocked(ByteView pkt) {
    if (!conn_) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return true;
      ngtcp2_cid scid;
      scid.datalen = 16;
      randomFill(scid.data, scid.datalen);
      if (Error e = newConn(hd.scid, scid, &hd.dcid, hd.version)) {
        finishLocked(e);
        return false;
      }
    }
    ngtcp2_pkt_info pi{};
    int rc = ngtcp2_conn_read_pkt(conn_, &path_, &pi, pkt.data(), pkt.size(), nowTS());
    if (rc == 0) return true;
    if (rc == NGTCP2_ERR_DRAINING || rc == NGTCP2_ERR_CLOSING) {
      finishLocked(peerCloseLocked());
    } else {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rc, nullptr, 0);
      writeCloseLocked(ccerr);
      finishLocked(quicError("read", rc));
    }
    return false;
  }

  // Answers a new connection from an address other than the peer's with a close.
  void refuseStranger(ByteView pkt, const UDPAddr& from) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
    static constexpr std::string_view kReason = "unexpected peer";
    std::uint8_t out[1500];
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
        out, sizeof out, hd.version, &hd.scid, &hd.dcid, NGTCP2_APPLICATION_ERROR,
        reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size());
    if (n > 0) (void)sock_->WriteTo(ByteView(out, static_cast<std::size_t>(n)), from);
  }

  Error peerCloseLocked() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    return Errorf("peerpath: quic closed by peer: code {} {:?}", ccerr.error_code, reason);
  }

  // Points the socket's read deadline at ngtcp2's next timer. Only an earlier deadline is
  // passed on (each change wakes the reading task); waking before a later timer is due just
  // re-arms it.
  void armTimerLocked() {
    if (draining_) return;
    TimePoint t = kNoDeadline;
    if (conn_) {
      ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
      if (exp != UINT64_MAX) {
        t = fromTS(exp);
        if (t == kNoDeadline) t = TimePoint(std::chrono::nanoseconds(1));
      }
    }
    if (t == armed_) return;
    if (armed_ != kNoDeadline && (t == kNoDeadline || t > armed_) &&
        armed_ > std::chrono::steady_clock::now()) {
      return;
    }
    setReadDeadlineLocked(t);
  }

  void setReadDeadlineLocked(TimePoint t) {
    armed_ = t;
    (void)sock_->SetReadDeadline(t);
  }

  // Writes every packet ngtcp2 has ready, stream data included, then re-arms the timer. While
  // another call sends a batch outside the lock, the packets join that batch.
  void flushLocked() {
    for (;;) {
      buildLocked();
      if (sending_ || txq_.empty()) return;
      sendAll(txq_);
      txq_.clear();
    }
  }

  // Sends packets in order: in batches where the socket can, else one call each.
  template <class Packets>
  void sendAll(const Packets& pkts) {
    if (batcher_) {
      std::vector<ByteView> views;
      views.reserve(pkts.size());
      for (const auto& p : pkts) views.emplace_back(p.data.data(), p.size);
      (void)batcher_->WriteBatch(views, peer_);
      return;
    }
    for (const auto& p : pkts) (void)sock_->WriteTo(ByteView(p.data.data(), p.size), peer_);
  }

  // The same, sending outside the lock so that the reading task can go on meanwhile; packets
  // still leave in the order ngtcp2 wrote them, since one call sends at a time. With *wake set,
  // the waiting callers are woken as soon as the lock is let go (woken under it, they would only
  // sleep again on it), and *wake is cleared; otherwise that is left to the caller.
  void flush(std::unique_lock<std::mutex>& lk, bool* wake = nullptr) {
    buildLocked();
    if (sending_ || txq_.empty()) return;
    sending_ = true;
    while (!txq_.empty()) {
      tx_out_.swap(txq_);
      lk.unlock();
      if (wake && *wake) {
        cv_.notify_all();
        *wake = false;
      }
      sendAll(tx_out_);
      tx_out_.clear();
      lk.lock();
      buildLocked();
    }
    sending_ = false;
  }

  // Has ngtcp2 write the packets it has ready into txq_, up to kSendBurst at a time: a long run
  // goes out in parts, so that the peer works on the first while the rest are being written.
  void buildLocked() {
    if (!conn_ || done_) return;
    ngtcp2_tstamp ts = nowTS();
    bool stream_blocked = false;
    for (std::size_t built = 0; txq_.size() < kSendBurst && built < 4096; ++built) {
      ngtcp2_vec vec[32];
      std::size_t vcnt = 0;
      std::uint64_t unsent = total_ - sent_;
      bool want_fin = fin_queued_ && !fin_sent_;
      int64_t sid = -1;
      std::uint32_t flags = 0;
      if (stream_ >= 0 && !stream_blocked && !send_shut_ && (unsent > 0 || want_fin)) {
        sid = stream_;
        std::uint64_t off = chunk_base_;
        for (auto& c : chunks_) {
          if (vcnt == 32) break;
          std::uint64_t end = off + c.size();
          if (end > sent_) {
            std::size_t skip = sent_ > off ? static_cast<std::size_t>(sent_ - off) : 0;
            vec[vcnt].base = c.data() + skip;
            vec[vcnt].len = c.size() - skip;
            ++vcnt;
          }
          off = end;
        }
        if (want_fin && vcnt < 32) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize ndatalen = -1;
      txPacket& pkt = txq_.emplace_back();
      ngtcp2_ssize n =
          ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, pkt.data.data(), pkt.data.size(),
                                    &ndatalen, flags, sid, vec, vcnt, ts);
      if (n <= 0) txq_.pop_back();
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) send_shut_ = true;
          stream_blocked = true;
          continue;
        }
        finishLocked(quicError("write", static_cast<int>(n)));
        return;
      }
      if (sid >= 0 && ndatalen >= 0) {
        sent_ += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && sent_ == total_) fin_sent_ = true;
      }
      if (n == 0) break;
      pkt.size = static_cast<std::size_t>(n);
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (!stopping_) armTimerLocked();
  }

  void writeCloseLocked(const ngtcp2_connection_close_error& ccerr) {
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) ||
        ngtcp2_conn_is_in_draining_period(conn_)) {
      return;
    }
    std::uint8_t pkt[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt, sizeof pkt, &ccerr, nowTS());
    if (n > 0) (void)sock_->WriteTo(ByteView(pkt, static_cast<std::size_t>(n)), peer_);
  }

  void sendCloseLocked(std::string_view reason) {
    if (done_ || !conn_) {
      finishLocked(ErrClosed);
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, 0, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    writeCloseLocked(ccerr);
    finishLocked(ErrClosed);
  }

  void finishLocked(Error e) {
    if (done_) return;
    done_ = true;
    err_ = std::move(e);
    done_sig_.Close();
    cv_.notify_all();
    // Wake the reading task so that it ends.
    setReadDeadlineLocked(std::chrono::steady_clock::now());
  }

  Error waitLocked(std::unique_lock<std::mutex>& lk, TimePoint deadline) {
    if (deadline == kNoDeadline) {
      cv_.wait(lk);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) return ErrDeadlineExceeded;
    cv_.wait_until(lk, deadline);
    return {};
  }

  void stopTransport() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      setReadDeadlineLocked(std::chrono::steady_clock::now());
    }
    if (io_.joinable() && io_.get_id() != std::this_thread::get_id()) io_.join();
  }

  std::shared_ptr<PacketConn> sock_;
  PacketBatcher* const batcher_;  // the socket's batch calls, or none
  const UDPAddr peer_;
  const bool server_;
  quicOptions options_;
  SocketAddress local_sa_, remote_sa_;
  ngtcp2_path path_{};
  ngtcp2_crypto_conn_ref ref_{};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool handshake_done_ = false;
  std::string alpn_;
  bool raw_ = false;
  int64_t stream_ = -1;
  std::deque<Bytes> recv_;  // received stream bytes; the front chunk from recv_off_ on
  std::size_t recv_off_ = 0, recv_bytes_ = 0;
  MutableByteView* reader_ = nullptr;  // the buffer of a Read waiting for bytes, or none
  std::size_t reader_got_ = 0;         // bytes the reading task has put into it
  bool recv_fin_ = false;
  bool wake_ = false;       // a callback changed what a waiting caller waits for
  bool stream_rx_ = false;  // the batch being handled carried stream bytes
  struct txPacket {
    std::array<std::uint8_t, 1500> data;
    std::size_t size = 0;
  };
  std::vector<txPacket> txq_, tx_out_;  // written by ngtcp2, not yet sent; being sent
  bool sending_ = false;                // a call is sending tx_out_ outside the lock
  bool draining_ = false;               // the reading task is taking queued datagrams
  TimePoint armed_{};                   // the socket's read deadline as last set
  std::deque<Bytes> chunks_;            // queued stream bytes from offset chunk_base_ on
  std::uint64_t chunk_base_ = 0, acked_ = 0, sent_ = 0, total_ = 0;
  bool fin_queued_ = false, fin_sent_ = false, send_shut_ = false;
  bool closed_ = false, stopping_ = false, done_ = false;
  Error err_;
  Signal done_sig_;
  TimePoint read_deadline_{}, write_deadline_{};
  std::jthread io_;
};

std::vector<std::string> hostALPNs() {
  return {std::string(kALPNRaw), std::string(kALPNYamux)};
}

}  // namespace

Result<Bytes> makeHostCertificate(WallTime now) {
  HostCredentials c;
  if (Error e = makeCredentials(now, c)) return Unexpected(e);
  gnutls_datum_t der{};
  int rc = gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_DER, &der);
  if (rc != 0) return Unexpected(gnutlsError("certificate export", rc));
  Bytes out(der.data, der.data + der.size);
  gnutls_free(der.data);
  return out;
}

Result<ConnPtr> serveQUICWith(const Context& ctx, std::shared_ptr<PacketConn> sock,
                              const UDPAddr& peer, const quicOptions& options) {
  HostCredentials creds;
  if (Error e = makeCredentials(std::chrono::system_clock::now(), creds)) return Unexpected(e);
  quicOptions o = options;
  o.alpns = hostALPNs();
  auto c = std::make_shared<quicConn>(sock, peer, true);
  if (Error e = c->start(o, &creds)) {
    c->abort("no stream");
    return Unexpected(e);
  }
  auto [lctx, cancel] = WithTimeout(ctx, kQUICLimit, o.clock ? *o.clock : RealClock());
  if (Error e = c->waitStream(lctx)) {
    c->abort("no stream");
    cancel();
    return Unexpected(e);
  }
  if (c->raw()) {
    // The mark byte must come within the same limit: its end cuts the read short.
    auto unhook =
        AfterFunc(lctx, [c] { (void)c->SetReadDeadline(std::chrono::steady_clock::now()); });
    std::uint8_t mark = 0;
    auto n = c->Read(MutableByteView(&mark, 1));
    unhook();
    (void)c->SetReadDeadline(kNoDeadline);
    if (!n || mark != kStreamMark) {
      c->abort("no stream mark");
      cancel();
      return Unexpected(n ? ErrRejected : n.error());
    }
  }
  cancel();
  return ConnPtr(c);
}

Result<ConnPtr> dialQUICWith(const Context& ctx, std::shared_ptr<PacketConn> sock,
                             const UDPAddr& peer, const quicOptions& options) {
  auto c = std::make_shared<quicConn>(sock, peer, false);
  if (Error e = c->start(options, nullptr)) {
    c->abort("no stream");
    return Unexpected(e);
  }
  auto [lctx, cancel] = WithTimeout(ctx, kQUICLimit, options.clock ? *options.clock : RealClock());
  Error e = c->waitStream(lctx);
  cancel();
  if (e) {
    c->abort("no stream");
    return Unexpected(e);
  }
  if (c->raw()) {
    std::uint8_t mark = options.mark;
    if (auto w = c->Write(ByteView(&mark, 1)); !w) {
      c->abort("no stream mark");
      return Unexpected(w.error());
    }
  }
  return ConnPtr(c);
}

Result<ConnPtr> ServeQUIC(const Context& ctx, std::shared_ptr<PacketConn> sock,
                          const UDPAddr& peer) {
  return serveQUICWith(ctx, std::move(sock), peer, {});
}

Result<ConnPtr> DialQUIC(const Context& ctx, std::shared_ptr<PacketConn> sock,
                         const UDPAddr& peer) {
  quicOptions o;
  o.alpns = {std::string(kALPNRaw), std::string(kALPNYamux)};
  return dialQUICWith(ctx, std::move(sock), peer, o);
}

Result<ConnPtr> DialQUICLegacy(const Context& ctx, std::shared_ptr<PacketConn> sock,
                               const UDPAddr& peer) {
  quicOptions o;
  o.alpns = {std::string(kALPNYamux)};
  return dialQUICWith(ctx, std::move(sock), peer, o);
}

}  // namespace qel::peerpath
