// The operator's client file client.json: the remembered login of the last sign-in, in the
// user's roaming application-data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::config {

// The content of client.json, fields in file order.
struct ClientConfig {
  std::string server;                // control server of the last sign-in (always written)
  std::vector<std::string> servers;  // kept as found
  std::string email;                 // always written ("" when nothing is remembered)
  std::string token;                 // never set by the engine; dropped at the next write
  std::string org_name;
  std::string org_code;
  std::string active_url;  // kept as found
  bool remember = false;
  std::string secret;  // the password, data-protected for the current user, standard base64
  bool operator==(const ClientConfig&) const = default;
};

// %APPDATA%\QELGateway\client.json; fails when the user's application-data folder is unknown.
Result<std::filesystem::path> ClientConfigPath();

// The record in client.json; an error when the path is unknown or the file cannot be read or
// parsed (not JSON, or a value of the wrong type).
Result<ClientConfig> LoadClient();

// Creates the folder and writes the record whole (a temporary file of its own, then rename), so
// two writers at once or a crash never leave a broken file. Returns the first failing step's
// error.
Error SaveClient(const ClientConfig& cfg);

// The record in a file's text (keys matched without regard to case, unknown keys ignored).
Result<ClientConfig> DecodeClient(std::string_view text);
// The file's text: two-space indentation, keys in field order, empty optional keys left out, no
// line end after the closing brace.
std::string EncodeClient(const ClientConfig& cfg);

}  // namespace qel::config
