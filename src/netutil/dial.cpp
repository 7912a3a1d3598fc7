#include "netutil/dial.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/net.h"
#include "netutil/conn_stream.h"
#include "netutil/policy.h"

namespace qel::netutil {

namespace http = boost::beast::http;

namespace {

class PrefixConn final : public Conn, public Unwrapper {
 public:
  PrefixConn(ConnPtr c, std::string prefix) : c_(std::move(c)), prefix_(std::move(prefix)) {}
  Result<std::size_t> Read(MutableByteView buf) override {
    {
      std::lock_guard lk(mu_);
      if (pos_ < prefix_.size()) {
        std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
        std::memcpy(buf.data(), prefix_.data() + pos_, n);
        pos_ += n;
        return n;
      }
    }
    return c_->Read(buf);
  }
  Result<std::size_t> Write(ByteView buf) override { return c_->Write(buf); }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  ConnPtr Underlying() const override { return c_; }

 private:
  ConnPtr c_;
  std::mutex mu_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

// The time left until deadline, capped by limit (0 for either means "no limit" from it).
Duration Budget(TimePoint deadline, Duration limit) {
  Duration left{};
  if (deadline != kNoDeadline) {
    left = deadline - RealClock().Now();
    if (left <= Duration::zero()) left = std::chrono::nanoseconds(1);
  }
  if (limit > Duration::zero() && (left == Duration::zero() || limit < left)) left = limit;
  return left;
}

std::string BasicAuth(const Userinfo& u) {
  return "Basic " + Base64Encode(u.username + ":" + u.password);
}

Result<ConnPtr> HTTPConnect(ConnPtr conn, const URL& proxy, const std::string& addr) {
  std::string req = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr + "\r\n";
  if (proxy.user) req += "Proxy-Authorization: " + BasicAuth(*proxy.user) + "\r\n";
  req += "\r\n";
  if (Error e = WriteString(*conn, req)) return Unexpected(e);
  detail::ConnStream stream(*conn);
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  boost::system::error_code ec;
  http::read_header(stream, buf, parser, ec);
  if (ec) {
    if (stream.last_error()) return Unexpected(stream.last_error());
    return Unexpected(Error("malformed CONNECT response: " + ec.message()));
  }
  const auto& res = parser.get();
  int code = static_cast<int>(res.result_int());
  if (code < 200 || code > 299) {
    return Unexpected(Errorf("{} {}", code, std::string(res.reason())));
  }
  if (buf.size() == 0) return conn;
  std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
  return WithPrefix(std::move(conn), std::move(rest));
}

std::string SocksReply(int code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error " + std::to_string(code);
  }
}

Error Socks5Connect(Conn& conn, const URL& proxy, const URL& target) {
  std::string host = target.Hostname();
  std::string port_text = HostPortOf(target).substr(HostPortOf(target).rfind(':') + 1);
  int port = std::stoi(port_text);
  Bytes hello = {5, 1, 0};
  if (proxy.user) hello = {5, 2, 0, 2};
  if (Error e = WriteAll(conn, hello)) return e;
  std::uint8_t choice[2];
  if (Error e = ReadFull(conn, choice)) return e;
  if (choice[0] != 5) return Error("unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == 2 && proxy.user) {
    const auto& u = *proxy.user;
    if (u.username.size() > 255 || u.password.size() > 255) {
      return Error("username/password too long");
    }
    Bytes auth = {1, static_cast<std::uint8_t>(u.username.size())};
    auth.insert(auth.end(), u.username.begin(), u.username.end());
    auth.push_back(static_cast<std::uint8_t>(u.password.size()));
    auth.insert(auth.end(), u.password.begin(), u.password.end());
    if (Error e = WriteAll(conn, auth)) return e;
    std::uint8_t status[2];
    if (Error e = ReadFull(conn, status)) return e;
    if (status[1] != 0) return Error("username/password authentication failed");
  } else if (choice[1] != 0) {
    return Error("no acceptable authentication methods");
  }
  Bytes req = {5, 1, 0};
  if (auto a4 = ParseIPv4(host)) {
    req.push_back(1);
    req.insert(req.end(), a4->begin(), a4->end());
  } else if (auto a6 = ParseIPv6(host)) {
    req.push_back(4);
    req.insert(req.end(), a6->begin(), a6->end());
  } else {
    if (host.size() > 255) return Error("host name too long");
    req.push_back(3);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (Error e = WriteAll(conn, req)) return e;
  std::uint8_t head[4];
  if (Error e = ReadFull(conn, head)) return e;
  if (head[1] != 0) return Error(SocksReply(head[1]));
  std::size_t skip = 0;
  if (head[3] == 1) {
    skip = 4;
  } else if (head[3] == 4) {
    skip = 16;
  } else if (head[3] == 3) {
    std::uint8_t len;
    if (Error e = ReadFull(conn, MutableByteView(&len, 1))) return e;
    skip = len;
  } else {
    return Error("unknown address type " + std::to_string(head[3]));
  }
  Bytes rest(skip + 2);
  return ReadFull(conn, rest);
}

}  // namespace

std::string HostPortOf(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) {
    if (u.scheme == "https" || u.scheme == "wss") {
      port = "443";
    } else if (u.scheme == "socks5") {
      port = "1080";
    } else {
      port = "80";
    }
  }
  return JoinHostPort(u.Hostname(), port);
}

ConnPtr WithPrefix(ConnPtr conn, std::string prefix) {
  return std::make_shared<PrefixConn>(std::move(conn), std::move(prefix));
}

Result<DialedConn> DialTarget(const Context& ctx, const URL& target, const DialOptions& options,
                              TimePoint deadline) {
  bool secure = target.scheme == "https" || target.scheme == "wss";
  std::string addr = HostPortOf(target);
  DialedConn out;
  if (options.proxy) {
    auto p = options.proxy(target);
    if (!p) return Unexpected(p.error());
    out.proxy = *p;
  }
  if (out.proxy && out.proxy->scheme != "http" && out.proxy->scheme != "socks5") {
    return Unexpected(
        Error("proxyconnect tcp: unsupported proxy scheme " + Quote(out.proxy->scheme)));
  }
  auto proxy_err = [&](Error e) { return out.proxy ? Wrap(std::move(e), "proxyconnect tcp") : e; };

  auto tcp = DialTCP(ctx, out.proxy ? HostPortOf(*out.proxy) : addr,
                     Budget(deadline, options.dial_timeout));
  if (!tcp) return Unexpected(proxy_err(tcp.error()));
  ConnPtr conn = *tcp;
  (void)conn->SetDeadline(deadline);
  auto unregister = AfterFunc(ctx, [conn] { (void)conn->Close(); });
  auto fail = [&](Error e) {
    unregister();
    (void)conn->Close();
    if (ctx.Done()) return Unexpected(ctx.Err());
    return Unexpected(std::move(e));
  };

  if (out.proxy && out.proxy->scheme == "socks5") {
    if (Error e = Socks5Connect(*conn, *out.proxy, target)) {
      return fail(Wrapf(e, "socks connect tcp {}->{}", HostPortOf(*out.proxy), addr));
    }
  } else if (out.proxy) {
    if (!secure && options.http_proxy_forward) {
      out.forward = true;
    } else {
      auto tunnel = HTTPConnect(conn, *out.proxy, addr);
      if (!tunnel) return fail(proxy_err(tunnel.error()));
      conn = *tunnel;
    }
  }

  if (secure) {
    TimePoint hs = deadline;
    bool own_limit = false;
    if (options.tls_handshake_timeout > Duration::zero()) {
      TimePoint limit = RealClock().Now() + options.tls_handshake_timeout;
      if (hs == kNoDeadline || limit < hs) {
        hs = limit;
        own_limit = true;
      }
    }
    (void)conn->SetDeadline(hs);
    auto tls = TLSClient(conn, options.tls, target.Hostname());
    if (!tls) {
      Error e = tls.error();
      if (own_limit && IsTimeout(e)) e = Error("net/http: TLS handshake timeout", e);
      return fail(e);
    }
    conn = *tls;
    (void)conn->SetDeadline(deadline);
  }
  unregister();
  if (ctx.Done()) {
    (void)conn->Close();
    return Unexpected(ctx.Err());
  }
  out.conn = conn;
  return out;
}

}  // namespace qel::netutil
