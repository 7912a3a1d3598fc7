#include "netutil/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/net.h"
#include "fixtures/certs.h"
#include "fixtures/http_server.h"
#include "fixtures/proxies.h"
#include "netutil/policy.h"

namespace qel::netutil {
namespace {

using namespace std::chrono_literals;
using fixtures::HTTPServer;
using fixtures::ServerRequest;
using fixtures::ServerResponse;

const fixtures::SelfSignedCert& Cert() {
  static const fixtures::SelfSignedCert cert = *fixtures::MakeSelfSignedCert();
  return cert;
}

std::unique_ptr<HTTPServer> StartServer(bool tls) {
  HTTPServer::Options o;
  if (tls) o.tls = Cert();
  auto s = HTTPServer::Start(o);
  EXPECT_TRUE(s) << s.error().Message();
  s.value()->Handle("/hello", [](const ServerRequest& r) {
    ServerResponse res;
    res.header.Set("Content-Type", "text/plain");
    res.body = "hello " + r.method + " " + r.body;
    return res;
  });
  return std::move(*s);
}

// A client with an explicit transport (no process-wide proxy settings involved).
Client MakeClient(TLSConfig tls, Duration timeout, ProxyFunc proxy = nullptr) {
  Transport::Options o;
  o.tls = std::move(tls);
  o.proxy = std::move(proxy);
  return Client(std::make_shared<Transport>(std::move(o)), timeout);
}

ProxyFunc FixedProxy(const std::string& url) {
  URL u = *ParseURL(url);
  return [u](const URL&) { return Result<std::optional<URL>>(u); };
}

std::string BodyOf(Result<Response> r) {
  if (!r) return "error: " + r.error().Message();
  auto body = r->ReadBody();
  if (!body) return "body error: " + body.error().Message();
  return std::to_string(r->status_code) + " " + *body;
}

TEST(HTTPClient, CertificateOfUnknownIssuerIsRejectedUnlessInsecure) {
  auto server = StartServer(true);
  auto strict = MakeClient(TLSClientConfig(false), 5s);
  auto r = strict.Get(Context(), server->URL() + "/hello");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTransportError(r.error()));
  EXPECT_NE(r.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("Get \"" + server->URL() + "/hello\": ", 0), 0u)
      << r.error().Message();

  EXPECT_EQ(BodyOf(MakeClient(TLSClientConfig(true), 5s).Get(Context(), server->URL() + "/hello")),
            "200 hello GET ");

  TLSConfig trusted;
  trusted.root_cas_pem = Cert().cert_pem;
  EXPECT_EQ(BodyOf(MakeClient(trusted, 5s).Get(Context(), server->URL() + "/hello")),
            "200 hello GET ");
}

TEST(HTTPClient, CertificateMustNameTheHost) {
  auto other = *fixtures::MakeSelfSignedCert({"other.example"});
  HTTPServer::Options o;
  o.tls = other;
  auto server = *HTTPServer::Start(o);
  server->Handle("/", [](const ServerRequest&) { return ServerResponse{}; });
  TLSConfig trusted;
  trusted.root_cas_pem = other.cert_pem;
  auto r = MakeClient(trusted, 5s).Get(Context(), server->URL() + "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << r.error().Message();
  trusted.server_name = "other.example";
  EXPECT_EQ(BodyOf(MakeClient(trusted, 5s).Get(Context(), server->URL() + "/")), "200 ");
}

TEST(HTTPClient, PostsAndReusesTheConnection) {
  auto server = StartServer(true);
  auto client = MakeClient(TLSClientConfig(true), 5s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(BodyOf(client.Post(Context(), server->URL() + "/hello", "text/plain", "x")),
              "200 hello POST x");
  }
  EXPECT_EQ(client.transport()->Dials(), 1);
  EXPECT_EQ(server->Connections(), 1);
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header.Get("Content-Length"), "1");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "text/plain");
}

TEST(HTTPClient, RetriesOnceWhenAPooledConnectionWasClosed) {
  auto server = StartServer(false);
  auto client = MakeClient({}, 5s);
  EXPECT_EQ(BodyOf(client.Get(Context(), server->URL() + "/hello")), "200 hello GET ");
  server->CloseConnections();
  EXPECT_EQ(BodyOf(client.Get(Context(), server->URL() + "/hello")), "200 hello GET ");
  EXPECT_EQ(client.transport()->Dials(), 2);
}

TEST(HTTPClient, ErrorStatusIsAnAnswerNotATransportError) {
  auto server = StartServer(false);
  server->Handle("/fail", [](const ServerRequest&) {
    ServerResponse r;
    r.status = 500;
    r.body = "boom";
    return r;
  });
  auto r = MakeClient({}, 5s).Get(Context(), server->URL() + "/fail");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 500);
  EXPECT_EQ(r->status, "500 Internal Server Error");
  EXPECT_EQ(*r->ReadBody(), "boom");
}

TEST(HTTPClient, ConnectionRefusedIsATransportError) {
  auto ln = *ListenTCP("127.0.0.1:0");
  std::string addr = ln->Address().address;
  (void)ln->Close();
  auto r = MakeClient({}, 5s).Get(Context(), "http://" + addr + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTransportError(r.error()));
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos)
      << r.error().Message();
}

TEST(HTTPClient, WholeRequestTimeOutBoundsEveryStep) {
  auto silent = *fixtures::SilentServer::Start();
  for (std::string scheme : {"http", "https"}) {
    auto start = RealClock().Now();
    auto r = MakeClient(TLSClientConfig(true), 300ms).Get(Context(), silent->URL(scheme) + "/");
    auto took = RealClock().Now() - start;
    ASSERT_FALSE(r) << scheme;
    EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
    EXPECT_TRUE(IsTransportError(r.error()));
    EXPECT_NE(r.error().Message().find("Client.Timeout"), std::string::npos) << r.error().Message();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(HTTPClient, TimeOutCoversTheBody) {
  auto server = StartServer(false);
  Signal release;
  server->HandleRaw("/slow", [release](const ServerRequest&, Conn& c) {
    (void)WriteString(c, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    release.WaitFor(5s);
  });
  auto r = MakeClient({}, 300ms).Get(Context(), server->URL() + "/slow");
  ASSERT_TRUE(r) << r.error().Message();
  auto body = r->ReadBody();
  release.Close();
  ASSERT_FALSE(body);
  EXPECT_TRUE(IsTimeout(body.error())) << body.error().Message();
}

TEST(HTTPClient, CancelledContextEndsAWaitingRequest) {
  auto silent = *fixtures::SilentServer::Start();
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto r = MakeClient({}, 10s).Get(ctx, silent->URL() + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
}

TEST(HTTPClient, FollowsRedirects) {
  auto server = StartServer(false);
  server->Handle("/old", [](const ServerRequest&) {
    ServerResponse r;
    r.status = 302;
    r.header.Set("Location", "/hello");
    return r;
  });
  server->Handle("/loop", [](const ServerRequest&) {
    ServerResponse r;
    r.status = 307;
    r.header.Set("Location", "/loop");
    return r;
  });
  auto client = MakeClient({}, 5s);
  auto r = client.Post(Context(), server->URL() + "/old", "text/plain", "data");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->url.path, "/hello");
  EXPECT_EQ(*r->ReadBody(), "hello GET ");  // a POST becomes a GET after 302
  auto loop = client.Get(Context(), server->URL() + "/loop");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos);
  // A client that does not follow redirects hands the redirect back, body and all.
  Client still(client.transport(), 5s, Redirects::kDontFollow);
  auto r2 = still.Post(Context(), server->URL() + "/old", "text/plain", "data");
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->status_code, 302);
  EXPECT_EQ(r2->header.Get("Location"), "/hello");
  EXPECT_EQ(r2->url.path, "/old");
  EXPECT_EQ(server->Requests().back().path, "/old");
}

TEST(HTTPClient, ChunkedAndLargeBodies) {
  auto server = StartServer(false);
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  server->Handle("/big", [big](const ServerRequest&) {
    ServerResponse r;
    r.body = big;
    return r;
  });
  server->HandleRaw("/chunked", [](const ServerRequest&, Conn& c) {
    (void)WriteString(c,
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  auto client = MakeClient({}, 10s);
  auto r = client.Get(Context(), server->URL() + "/big");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content_length, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(*r->ReadBody(), big);
  EXPECT_EQ(BodyOf(client.Get(Context(), server->URL() + "/chunked")), "200 hello world");
}

// A sized body is read straight into the caller's buffer: bytes that came with the header,
// reads of any size, the bytes behind it left for the next answer on the same connection, and a
// connection closed before the body's end is an error, never a short body.
TEST(HTTPClient, SizedBodiesAreExactAcrossReadsAndReuse) {
  auto server = StartServer(false);
  std::string body(300000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  server->HandleRaw("/pipelined", [body](const ServerRequest&, Conn& c) {
    // Two answers in one write: the second must stay for the next request.
    (void)WriteString(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body +
                             "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
  });
  server->HandleRaw("/cut", [](const ServerRequest&, Conn& c) {
    (void)WriteString(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
  });
  server->HandleRaw("/cut-chunked", [](const ServerRequest&, Conn& c) {
    (void)WriteString(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
  });
  auto client = MakeClient({}, 10s);
  for (std::size_t step : {1u, 7u, 4096u, 1u << 20}) {
    SCOPED_TRACE(step);
    auto r = client.Get(Context(), server->URL() + "/pipelined");
    ASSERT_TRUE(r) << r.error().Message();
    std::string got;
    std::string buf(step, '\0');
    for (;;) {
      auto n = r->body->Read(MutableByteView(reinterpret_cast<std::uint8_t*>(buf.data()), step));
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
        break;
      }
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, body);
    // The pooled connection still holds the answer that came behind the body.
    EXPECT_EQ(BodyOf(client.Get(Context(), server->URL() + "/pipelined")), "200 next");
  }
  for (const char* path : {"/cut", "/cut-chunked"}) {
    SCOPED_TRACE(path);
    auto cut = client.Get(Context(), server->URL() + path);
    ASSERT_TRUE(cut) << cut.error().Message();
    auto b = cut->ReadBody();
    ASSERT_FALSE(b) << "a cut body read as " << b->size() << " bytes";
    EXPECT_TRUE(Is(b.error(), ErrUnexpectedEOF)) << b.error().Message();
  }
}

// The length of an answer is that of the body it delivers: none for 101, 204 and 304 whatever
// their header claims; for HEAD the header's length of the body a GET would get.
TEST(HTTPClient, AnswerWithoutBodyHasNoLengthWhateverItsHeaderSays) {
  auto server = StartServer(false);
  struct Case {
    std::string method, path, status;
    std::int64_t length;
  };
  const std::vector<Case> cases = {{"GET", "/s101", "101 Switching Protocols", 0},
                                   {"GET", "/s204", "204 No Content", 0},
                                   {"GET", "/s304", "304 Not Modified", 0},
                                   {"HEAD", "/s200", "200 OK", 3}};
  for (const Case& c : cases) {
    server->HandleRaw(c.path, [status = c.status](const ServerRequest&, Conn& conn) {
      (void)WriteString(conn, "HTTP/1.1 " + status + "\r\nContent-Length: 3\r\n\r\n");
    });
  }
  auto client = MakeClient({}, 10s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.status);
    auto req = NewRequest(c.method, server->URL() + c.path);
    ASSERT_TRUE(req);
    auto r = client.Do(Context(), *req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->content_length, c.length);
    auto body = r->ReadBody();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, "");
  }
}

TEST(HTTPClient, ReadBodyLimitIsExact) {
  auto server = StartServer(false);
  const std::string body(200000, 'b');  // several read chunks
  server->Handle("/sized", [body](const ServerRequest&) {
    ServerResponse r;
    r.body = body;
    return r;
  });
  server->HandleRaw("/chunked", [body](const ServerRequest&, Conn& c) {
    (void)WriteString(c,
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    (void)WriteString(c, "30d40\r\n" + body + "\r\n0\r\n\r\n");
  });
  auto client = MakeClient({}, 10s);
  struct Case {
    std::size_t limit;
    bool fits;
  };
  for (const char* path : {"/sized", "/chunked"}) {
    for (Case c : {Case{body.size(), true}, Case{body.size() + 1, true},
                   Case{body.size() - 1, false}, Case{1, false}, Case{SIZE_MAX, true}}) {
      SCOPED_TRACE(std::string(path) + " limit " + std::to_string(c.limit));
      auto r = client.Get(Context(), server->URL() + path);
      ASSERT_TRUE(r) << r.error().Message();
      auto got = r->ReadBody(c.limit);
      if (c.fits) {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, body);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "http: response body too large");
      }
    }
  }
}

// Bodies past the size where the result is one block of its own, sized and chunked (grown as the
// bytes come): every byte in its place, the limit exact.
TEST(HTTPClient, LargeBodiesKeepEveryByte) {
  auto server = StartServer(false);
  std::string body((34u << 20) + 12345, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
  server->HandleRaw("/sized", [&body](const ServerRequest&, Conn& c) {
    if (WriteString(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n"))
      return;
    (void)WriteString(c, body);
  });
  server->HandleRaw("/chunked", [&body](const ServerRequest&, Conn& c) {
    if (WriteString(c,
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"))
      return;
    constexpr std::size_t kChunk = 1000003;  // chunk ends fall anywhere in the client's reads
    for (std::size_t off = 0; off < body.size(); off += kChunk) {
      std::string_view part = std::string_view(body).substr(off, kChunk);
      if (WriteString(c, fmt::format("{:x}\r\n", part.size())) || WriteString(c, part) ||
          WriteString(c, "\r\n"))
        return;
    }
    (void)WriteString(c, "0\r\n\r\n");
  });
  auto client = MakeClient({}, 30s);
  for (const char* path : {"/sized", "/chunked"}) {
    for (std::size_t limit : {body.size(), body.size() - 1}) {
      SCOPED_TRACE(std::string(path) + " limit " + std::to_string(limit));
      auto r = client.Get(Context(), server->URL() + path);
      ASSERT_TRUE(r) << r.error().Message();
      auto got = r->ReadBody(limit);
      if (limit < body.size()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "http: response body too large");
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->size(), body.size());
      EXPECT_TRUE(*got == body) << "first difference at "
                                << std::mismatch(got->begin(), got->end(), body.begin()).first -
                                       got->begin();
    }
  }
}

TEST(HTTPClient, ThroughConnectProxy) {
  auto server = StartServer(true);
  auto proxy = *fixtures::HTTPProxy::Start({"agent", "s3cret"});
  std::string authed = "http://agent:s3cret@" + proxy->Address();
  auto client = MakeClient(TLSClientConfig(true), 5s, FixedProxy(authed));
  EXPECT_EQ(BodyOf(client.Get(Context(), server->URL() + "/hello")), "200 hello GET ");
  ASSERT_EQ(proxy->Requests().size(), 1u);
  EXPECT_EQ(proxy->Requests()[0], "CONNECT " + server->Address());

  auto anonymous = MakeClient(TLSClientConfig(true), 5s, FixedProxy(proxy->URL()));
  auto r = anonymous.Get(Context(), server->URL() + "/hello");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTransportError(r.error()));
  EXPECT_NE(r.error().Message().find("proxyconnect tcp: 407 Proxy Authentication Required"),
            std::string::npos)
      << r.error().Message();
}

TEST(HTTPClient, PlainHTTPGoesToTheProxyInAbsoluteForm) {
  auto server = StartServer(false);
  auto proxy = *fixtures::HTTPProxy::Start();
  auto client = MakeClient({}, 5s, FixedProxy(proxy->URL()));
  EXPECT_EQ(BodyOf(client.Get(Context(), server->URL() + "/hello?a=1")), "200 hello GET ");
  ASSERT_EQ(proxy->Requests().size(), 1u);
  EXPECT_EQ(proxy->Requests()[0], "GET " + server->URL() + "/hello?a=1");
}

TEST(HTTPClient, ThroughSocks5Proxy) {
  auto server = StartServer(true);
  auto socks = *fixtures::Socks5Proxy::Start({"u", "p"});
  auto client =
      MakeClient(TLSClientConfig(true), 5s, FixedProxy("socks5://u:p@" + socks->Address()));
  EXPECT_EQ(BodyOf(client.Get(Context(), server->URL() + "/hello")), "200 hello GET ");
  EXPECT_EQ(socks->Targets(), std::vector<std::string>{server->Address()});
  auto wrong =
      MakeClient(TLSClientConfig(true), 5s, FixedProxy("socks5://u:x@" + socks->Address()));
  auto r = wrong.Get(Context(), server->URL() + "/hello");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTransportError(r.error()));
}

TEST(HTTPClient, RejectsHeaderInjection) {
  auto server = StartServer(false);
  auto req = *NewRequest("GET", server->URL() + "/hello");
  req.header.Set("X-Test", "a\r\nInjected: yes");
  auto r = MakeClient({}, 5s).Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid header field value"), std::string::npos);
  EXPECT_TRUE(server->Requests().empty());
}

TEST(HTTPClient, AgentClientUsesTheProcessProxy) {
  // HTTPClient's transport asks AgentProxy; a loopback server is never proxied, so this works
  // whatever the machine's proxy settings are.
  auto server = StartServer(false);
  auto client = HTTPClient(false, 5s);
  EXPECT_EQ(client.timeout(), 5s);
  EXPECT_EQ(BodyOf(client.Get(Context(), server->URL() + "/hello")), "200 hello GET ");
}

}  // namespace
}  // namespace qel::netutil
