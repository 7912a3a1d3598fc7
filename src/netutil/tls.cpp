// TLS over a Conn with OpenSSL memory BIOs. The SSL object is only touched under ssl_mu_;
// network reads happen outside it, so a blocked reader never stalls a writer. Every byte that
// OpenSSL produces goes out through the write BIO, drained only under write_mu_, which keeps
// records in order whether the reader (alerts, key updates) or the writer produced them.
#include "netutil/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>

#include "base/ip.h"

namespace qel::netutil {

namespace {

constexpr std::size_t kChunk = 16 * 1024;

// The reason text of the first queued OpenSSL error, or fallback.
std::string OpenSSLReason(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  if (const char* r = ERR_reason_error_string(e)) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool IsIPLiteral(const std::string& host) {
  return ParseIPv4(host) || ParseIPv6(host);
}

class TLSConn final : public Conn, public Unwrapper {
 public:
  TLSConn(ConnPtr raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    BIO_set_mem_eof_return(wbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
  }
  ~TLSConn() override { SSL_free(ssl_); }

  Error Handshake() {
    for (;;) {
      int rc, err;
      {
        std::lock_guard lk(ssl_mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, rc);
      }
      if (Error e = FlushOutput()) return e;
      if (rc == 1) {
        handshake_done_ = true;
        return {};
      }
      if (err != SSL_ERROR_WANT_READ) return HandshakeFailure();
      if (Error e = FeedInput()) {
        if (Is(e, ErrEOF)) return Error("tls: handshake: peer closed the connection", e);
        return e;
      }
    }
  }

  Result<std::size_t> Read(MutableByteView buf) override {
    std::lock_guard rl(read_mu_);
    if (read_err_) return Unexpected(read_err_);
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      std::size_t got = 0;
      int rc, err;
      bool pending;
      {
        std::lock_guard lk(ssl_mu_);
        ERR_clear_error();
        rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
        err = SSL_get_error(ssl_, rc);
        pending = BIO_ctrl_pending(wbio_) > 0;
      }
      if (pending) {
        if (Error e = FlushOutput()) return Unexpected(e);
      }
      if (rc == 1) return got;
      if (err == SSL_ERROR_WANT_READ) {
        if (Error e = FeedInput()) {
          if (!IsTimeout(e)) read_err_ = e;
          return Unexpected(e);
        }
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) {
        read_err_ = ErrEOF;
      } else {
        read_err_ = Error("tls: " + OpenSSLReason("read failed"));
      }
      return Unexpected(read_err_);
    }
  }

  Result<std::size_t> Write(ByteView buf) override {
    std::lock_guard wl(write_mu_);
    if (write_err_) return Unexpected(write_err_);
    std::size_t done = 0;
    while (done < buf.size()) {
      std::size_t n = std::min(kChunk * 4, buf.size() - done);
      Bytes out;
      {
        std::lock_guard lk(ssl_mu_);
        ERR_clear_error();
        std::size_t written = 0;
        int rc = SSL_write_ex(ssl_, buf.data() + done, n, &written);
        if (rc != 1) {
          write_err_ = Error("tls: " + OpenSSLReason("write failed"));
          return Unexpected(write_err_);
        }
        out = TakeOutputLocked();
      }
      if (Error e = WriteAll(*raw_, out)) {
        // Part of a record may have gone out: the stream cannot go on.
        write_err_ = e;
        return Unexpected(e);
      }
      done += n;
    }
    return buf.size();
  }

  Error Close() override {
    if (closed_.exchange(true)) return raw_->Close();
    if (handshake_done_ && write_mu_.try_lock()) {
      Bytes out;
      {
        std::lock_guard lk(ssl_mu_);
        SSL_shutdown(ssl_);
        out = TakeOutputLocked();
      }
      if (!write_err_ && !out.empty()) {
        (void)raw_->SetWriteDeadline(RealClock().Now() + std::chrono::seconds(1));
        (void)WriteAll(*raw_, out);
      }
      write_mu_.unlock();
    }
    return raw_->Close();
  }

  Addr LocalAddr() const override { return raw_->LocalAddr(); }
  Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  ConnPtr Underlying() const override { return raw_; }

 private:
  Bytes TakeOutputLocked() {
    Bytes out;
    std::size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return out;
    out.resize(pending);
    int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  // Sends what OpenSSL has produced so far.
  Error FlushOutput() {
    std::lock_guard wl(write_mu_);
    Bytes out;
    {
      std::lock_guard lk(ssl_mu_);
      out = TakeOutputLocked();
    }
    if (out.empty()) return {};
    if (write_err_) return write_err_;
    if (Error e = WriteAll(*raw_, out)) {
      write_err_ = e;
      return e;
    }
    return {};
  }

  // Reads the next bytes from the network into OpenSSL.
  Error FeedInput() {
    std::uint8_t tmp[kChunk];
    auto n = raw_->Read(MutableByteView(tmp, sizeof tmp));
    if (!n) return n.error();
    std::lock_guard lk(ssl_mu_);
    BIO_write(rbio_, tmp, static_cast<int>(*n));
    return {};
  }

  Error HandshakeFailure() {
    std::lock_guard lk(ssl_mu_);
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK && SSL_get_verify_mode(ssl_) != SSL_VERIFY_NONE) {
      ERR_clear_error();
      return Error(std::string("tls: failed to verify certificate: ") +
                   X509_verify_cert_error_string(verify));
    }
    return Error("tls: handshake failed: " + OpenSSLReason("unknown error"));
  }

  ConnPtr raw_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex ssl_mu_, read_mu_, write_mu_;
  Error read_err_, write_err_;  // guarded by read_mu_ / write_mu_
  std::atomic<bool> closed_{false};
  std::atomic<bool> handshake_done_{false};
};

Error LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (count == 0) return Error("tls: no certificate in the trust anchors");
  return {};
}

Result<ConnPtr> Finish(ConnPtr raw, SSL* ssl) {
  auto conn = std::make_shared<TLSConn>(raw, ssl);
  if (Error e = conn->Handshake()) {
    (void)raw->Close();
    return Unexpected(e);
  }
  return conn;
}

}  // namespace

TLSConfig TLSClientConfig(bool insecure) {
  TLSConfig cfg;
  cfg.insecure_skip_verify = insecure;
  return cfg;
}

Result<ConnPtr> TLSClient(ConnPtr raw, const TLSConfig& config, std::string_view host) {
  auto fail = [&](Error e) {
    (void)raw->Close();
    return Unexpected(std::move(e));
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail(Error("tls: " + OpenSSLReason("cannot create context")));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (config.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!config.root_cas_pem.empty()) {
      if (Error e = LoadRoots(ctx, config.root_cas_pem)) {
        SSL_CTX_free(ctx);
        return fail(e);
      }
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
    }
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);
  if (!ssl) return fail(Error("tls: " + OpenSSLReason("cannot create connection")));
  std::string name = config.server_name.empty() ? std::string(host) : config.server_name;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (!IsIPLiteral(name)) {
    if (!name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!config.insecure_skip_verify) SSL_set1_host(ssl, name.c_str());
  } else if (!config.insecure_skip_verify) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  }
  if (!config.alpn.empty()) {
    std::string wire;
    for (const auto& p : config.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_connect_state(ssl);
  return Finish(std::move(raw), ssl);
}

Result<ConnPtr> TLSServer(ConnPtr raw, const TLSServerConfig& config) {
  auto fail = [&](Error e) {
    (void)raw->Close();
    return Unexpected(std::move(e));
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return fail(Error("tls: " + OpenSSLReason("cannot create context")));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* cbio = BIO_new_mem_buf(config.cert_pem.data(), static_cast<int>(config.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
  bool ok = cert && SSL_CTX_use_certificate(ctx, cert) == 1;
  X509_free(cert);
  while (ok) {
    X509* extra = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
    if (!extra) break;
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  BIO_free(cbio);
  BIO* kbio = BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size()));
  EVP_PKEY* key = ok ? PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr) : nullptr;
  ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  BIO_free(kbio);
  if (!ok) {
    SSL_CTX_free(ctx);
    return fail(Error("tls: bad certificate or key: " + OpenSSLReason("unreadable PEM")));
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);
  if (!ssl) return fail(Error("tls: " + OpenSSLReason("cannot create connection")));
  SSL_set_accept_state(ssl);
  return Finish(std::move(raw), ssl);
}

}  // namespace qel::netutil
