// Code-signing trust check of a downloaded program before it is started elevated (Windows:
// WinVerifyTrust with the Authenticode policy over the signature embedded in the program, then
// the signer certificate's thumbprint compared with the publisher's).
//
// Linux: the signature is a detached file beside the program, named like it with
// DetachedSignatureSuffix() appended, holding the standard base64 text of an Ed25519 signature of
// the whole program file; the publisher is named by its Ed25519 public key (64 hexadecimal
// digits). A missing or unreadable signature, a publisher key that is not one, and a signature
// that does not verify are all refusals.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace qel::platform {

// The largest program the check reads.
inline constexpr std::size_t kCodeSignMaxProgram = std::size_t{1} << 30;

// The suffix of the detached signature file that travels with a program; empty where the
// signature is embedded in the program itself (Windows).
std::string_view DetachedSignatureSuffix();

// nil when program carries a valid signature of the publisher; otherwise why not
// ("codesign: ...").
Error VerifyCodeSignature(const std::filesystem::path& program, std::string_view publisher);

}  // namespace qel::platform
