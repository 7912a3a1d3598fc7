// Ed25519 signature checks (OpenSSL EVP): the one verifier of signed releases and programs.
#pragma once

#include "base/io.h"

namespace qel {

// Whether sig (64 bytes) is a valid Ed25519 signature of data under the 32-byte public key;
// false for a key or signature of another size.
bool VerifyEd25519(ByteView data, ByteView sig, ByteView public_key);

}  // namespace qel
