// The profile's own identity, sealed under the storage key in the profile
// file "identity".
#pragma once

#include <span>
#include <string>

#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"

namespace wendlar {

// The identity of the current profile. A missing file gets a new identity,
// sealed and written (a write error is reported on standard error; the new
// identity then serves this process only). A file that exists but cannot be
// read or opened is an internal failure (Fatal) and is never replaced.
Identity load_identity();

// Replaces the identity by `next`, under the same locks as its creation, when
// the file still holds the identity whose public key is `current`; an error
// (and nothing written) otherwise or when the write fails.
Result<void> replace_identity(const PublicKey& current, const Identity& next);

// The first 8 bytes of a key as four groups of four lower-case hex digits:
// "0011 2233 4455 6677". Every user-facing mention of a key uses it.
std::string short_fingerprint(std::span<const std::uint8_t, 32> key);

}  // namespace wendlar
