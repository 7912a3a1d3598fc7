// PNG encoding of RGBA pictures.
#pragma once

#include "base/error.h"
#include "base/io.h"
#include "screen/protocol/image.h"

namespace qel::screen {

// The picture as an 8-bit RGBA PNG.
Result<Bytes> EncodePNG(const RGBAImage& image);

}  // namespace qel::screen
