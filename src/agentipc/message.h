// The one record of the agent's pipes, one JSON object per line, and its line framing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel::agentipc {

// Fields in wire order; every key but "type" is left out when empty, zero or false.
struct Message {
  std::string Type;
  std::string SessionID;
  std::string Mode;
  std::string WSBase;
  std::string HTTPBase;
  std::string Token;
  std::string RDPAddr;
  std::string FileTransfer;
  std::int64_t MaxFileBytes = 0;
  std::string AllowedExtensions;
  bool AllowInsecure = false;
  std::string SessionState;
  std::string Desktop;
  std::string Error;
  std::string UpdateChannel;
  std::uint32_t HostSessionID = 0;
  std::string RequesterEmail;
  bool PeerEnabled = false;
  std::string PeerKey;
  std::string PeerSTUN;
  bool PeerRelay = false;
  bool PeerWrap = false;
  std::string Identity;
  bool operator==(const Message&) const = default;
};

// The longest line a reader takes (newline included); a longer one ends the connection.
inline constexpr std::size_t kMaxLine = 1 << 20;

// The message as one line: its JSON object and a newline.
std::string Encode(const Message& m);
// One line (with or without its newline); unknown keys are ignored, missing keys stay empty.
// Errors: "agentipc: decode: ...".
Result<Message> Decode(std::string_view line);

}  // namespace qel::agentipc
