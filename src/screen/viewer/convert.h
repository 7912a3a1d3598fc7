// Conversion of host stream messages into the messages of the viewer's websocket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"

namespace qel::screen {

struct BrowserMessage {
  enum class Kind { kNone, kText, kBinary };
  Kind kind = Kind::kNone;
  Bytes data;
};

// Converts one host message (type and payload) into a JSON text, a binary message or nothing.
// shmPrefix goes into hello messages (left out when empty).
BrowserMessage HostMessageToBrowser(std::uint8_t type, ByteView payload,
                                    std::string_view shmPrefix);

// The picture-target rule for texts sent to the socket: with a known pictureID, "picture"
// messages carry it as id and "host_status" messages in state "picture" as desktop. Other texts
// come back unchanged.
std::string keepPictureTarget(std::string text, std::string_view pictureID);

}  // namespace qel::screen
