// TLS over any Conn (OpenSSL 3): client connections that check the server's certificate against
// the system trust store unless told not to, and server connections for local servers and test
// fixtures. A TLS connection is a Conn: one reader and one writer may use it at once, deadlines
// are the underlying connection's, and Close wakes blocked calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/error.h"

namespace qel::netutil {

// Client settings.
struct TLSConfig {
  // Skip every check of the server's certificate (explicit insecure mode only).
  bool insecure_skip_verify = false;
  // Trust anchors in PEM instead of the system trust store (for tests with their own CA).
  std::string root_cas_pem;
  // The name to check the certificate against and to send as SNI; empty: the dialled host.
  std::string server_name;
  // ALPN protocols to offer, in order (empty: none).
  std::vector<std::string> alpn;
};

// The client TLS settings for the agent's control-server connections: certificate checks
// skipped when insecure (explicit insecure mode) is set, the defaults otherwise.
TLSConfig TLSClientConfig(bool insecure);

// Server settings: certificate chain and private key in PEM.
struct TLSServerConfig {
  std::string cert_pem;
  std::string key_pem;
};

// Runs the client handshake over raw (bounded by raw's deadlines) and returns the TLS
// connection. host is the dialled host name or IP literal. On failure raw is closed. Errors
// start "tls: " ("tls: failed to verify certificate: self-signed certificate").
Result<ConnPtr> TLSClient(ConnPtr raw, const TLSConfig& config, std::string_view host);

// Runs the server handshake over raw. On failure raw is closed.
Result<ConnPtr> TLSServer(ConnPtr raw, const TLSServerConfig& config);

}  // namespace qel::netutil
