// Media items encrypted and decrypted with their chunk work shared between
// the calling thread and a few threads of the blocking pool. The results are
// exactly those of encrypt_media and decrypt_media, which do everything on
// the calling thread. The digest over all the ciphertext is one sequential
// pass that costs more than the cipher: encryption takes about the time of
// the digest alone, decryption that of the digest and a share of the cipher.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/media.hpp"

namespace wendlar {

// Threads of the blocking pool that help with one item by default: as many
// as the processors beside the caller's, at most three.
unsigned default_media_helpers() noexcept;

// encrypt_media: the chunks are sealed by the helpers while the calling
// thread hashes them in order as they come.
std::optional<EncryptedMedia> encrypt_media_shared(ByteView content, std::string_view mime, std::uint64_t expiry,
                                                   unsigned helpers = default_media_helpers());

// decrypt_media: the digest is checked on the calling thread before any chunk
// is opened, then the chunks are opened by the caller and the helpers
// together. Nothing of the content is returned on failure.
std::optional<Bytes> decrypt_media_shared(const MediaHeader& header, std::span<const Bytes> chunks,
                                          unsigned helpers = default_media_helpers());

}  // namespace wendlar
