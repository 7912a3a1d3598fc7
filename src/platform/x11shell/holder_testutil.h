// The clipboard holder program for tests that place with x11::PlaceAndHold.
#pragma once

#include <string>

namespace qel::platform::x11::testing {

std::string ClipboardHolder();

}  // namespace qel::platform::x11::testing
