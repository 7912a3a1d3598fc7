// The files the engine carries for the host tray (the tray script, its launcher and its icons),
// built into the program from the payload folder.
#pragma once

#include <span>
#include <string_view>

namespace qel::clientengine {

struct PayloadFile {
  std::string_view name;  // base name
  std::string_view data;
};

std::span<const PayloadFile> EmbeddedPayload();

}  // namespace qel::clientengine
