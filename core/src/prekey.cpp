/*
 * Makes one-time prekeys, each an X25519 and an ML-KEM key pair under one random id, and carries
 * them through their use. The owner keeps the secret half in a PrekeySecrets map and passes on the
 * signed public half, sealed with seal_prekey. A sender opens it with open_sealed_prekey, runs
 * check_fetched_prekey for signature and expiry, then calls seal_to_prekey for a header and two
 * shared secrets. The owner gets the same two from open_with_prekey, using the secret whose id the
 * header names. Wire and storage forms have fixed sizes, and the decoders refuse other lengths.
 */
#include "wendlar/core/prekey.hpp"

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

namespace {

// The nonce depends only on key and id, so the opener can recompute it. Two different prekeys must
// not share an id under one seal key, or a nonce would repeat.
Nonce sealed_prekey_nonce(const Key32& seal_key, const PrekeyId& id) {
    return derive_nonce(seal_key, kPrekeyNonceLabel, id);
}

}  // namespace

// Covers every field but the signature. No lengths are written, so check_fetched_prekey fixes the
// ML-KEM key's size before it verifies.
Bytes prekey_signing_message(const PublicPrekey& prekey) {
    ByteWriter w(kPrekeyBundleLabel.size() + kPrekeyIdSize + 32 + prekey.mlkem_public.size() + 8);
    w.text(kPrekeyBundleLabel)
        .bytes(prekey.id)
        .bytes(prekey.x25519_public)
        .bytes(prekey.mlkem_public)
        .u64(prekey.expiry);
    return std::move(w).take();
}

OneTimePrekey generate_prekey(const Identity& identity, std::uint64_t expiry) {
    OneTimePrekey out;
    PrekeySecret& secret = out.secret;
    PublicPrekey& pub = out.public_prekey;
    secret.id = random_array<kPrekeyIdSize>();
    secret.expiry = expiry;
    secret.x25519_secret = random_secret<32>();
    MlKemKeyPair kem = mlkem_generate();
    secret.mlkem_secret = std::move(kem.secret_key);

    pub.id = secret.id;
    pub.x25519_public = x25519_public(secret.x25519_secret);
    pub.mlkem_public.assign(kem.public_key.begin(), kem.public_key.end());
    pub.expiry = expiry;
    // Signed last, once the fields the message covers are filled in.
    pub.signature = identity.sign(prekey_signing_message(pub));
    return out;
}

// A refused count leaves secrets untouched. The count is tested first so that the subtraction
// cannot wrap. With a limit of 512 and a count of 10, 502 stored secrets pass and 503 do not.
std::optional<std::vector<PublicPrekey>> generate_prekeys(PrekeySecrets& secrets, const Identity& identity,
                                                          std::size_t count, std::uint64_t expiry) {
    // Ids are 16 random bytes, so every new secret counts as an addition.
    if (count > kMaxStoredPrekeys || secrets.size() > kMaxStoredPrekeys - count) return std::nullopt;
    std::vector<PublicPrekey> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        OneTimePrekey one = generate_prekey(identity, expiry);
        // Copied before the move, so the key is not a reference into the object being moved from.
        const PrekeyId id = one.secret.id;
        secrets.insert_or_assign(id, std::move(one.secret));
        out.push_back(std::move(one.public_prekey));
    }
    return out;
}

// The owner's identity goes into the derivation, so under one pairwise root each owner has a
// separate seal key.
Key32 derive_prekey_seal_key(const Key32& pairwise_root, const PublicKey& owner_identity) {
    return derive_channel_secret(pairwise_root, kPrekeySealLabel, owner_identity);
}

Bytes encode_public_prekey(const PublicPrekey& prekey) {
    ByteWriter w(kPrekeyIdSize + 32 + 8 + kSignatureSize + prekey.mlkem_public.size());
    w.bytes(prekey.id)
        .bytes(prekey.x25519_public)
        .u64(prekey.expiry)
        .bytes(prekey.signature)
        .bytes(prekey.mlkem_public);
    return std::move(w).take();
}

std::optional<PublicPrekey> decode_public_prekey(ByteView encoded) {
    // This one length check makes the reads below succeed, so their results are not tested. The
    // fixed fields take 120 of 1,304 bytes and leave 1,184 for the ML-KEM key.
    if (encoded.size() != kSealedPrekeyPlaintextSize) return std::nullopt;
    ByteReader p(encoded);
    PublicPrekey out;
    p.read_into(std::span(out.id));
    p.read_into(std::span(out.x25519_public));
    out.expiry = *p.u64();
    p.read_into(std::span(out.signature));
    const ByteView mlkem = p.rest();
    out.mlkem_public.assign(mlkem.begin(), mlkem.end());
    return out;
}

Bytes seal_prekey(const Key32& seal_key, const PublicPrekey& prekey) {
    const Nonce nonce = sealed_prekey_nonce(seal_key, prekey.id);
    Bytes sealed = seal_aead(seal_key, nonce, {}, encode_public_prekey(prekey));
    ByteWriter w(nonce.size() + sealed.size());
    w.bytes(nonce).bytes(sealed);
    return std::move(w).take();
}

std::optional<PublicPrekey> open_sealed_prekey(const Key32& seal_key, ByteView sealed) {
    ByteReader r(sealed);
    const auto nonce = r.array<kNonceSize>();
    if (!nonce || r.at_end()) return std::nullopt;
    const auto plain = open_aead(seal_key, *nonce, {}, r.rest());
    if (!plain) return std::nullopt;
    auto out = decode_public_prekey(*plain);
    // The nonce must be the one derived from the decrypted id, so a correctly encrypted prekey
    // under another nonce is still refused.
    if (!out || !equal_ct(sealed_prekey_nonce(seal_key, out->id), *nonce)) return std::nullopt;
    return out;
}

bool check_fetched_prekey(const PublicPrekey& prekey, const PublicKey& owner_identity, std::uint64_t now) {
    // A prekey is already expired when now equals its expiry; drop_expired_prekeys draws the same
    // line.
    return prekey.mlkem_public.size() == kMlKemPublicKeySize && prekey.expiry > now &&
           verify_ed25519(owner_identity, prekey_signing_message(prekey), prekey.signature);
}

// Signature and expiry are not looked at here, so check_fetched_prekey comes first.
std::optional<PrekeyEncapsulation> seal_to_prekey(const PublicPrekey& prekey) {
    if (prekey.mlkem_public.size() != kMlKemPublicKeySize) return std::nullopt;
    const Key32 ephemeral = random_secret<32>();
    auto x25519_shared = derive_x25519_shared(ephemeral, prekey.x25519_public);
    if (!x25519_shared) return std::nullopt;
    auto kem = mlkem_encapsulate(prekey.mlkem_public);
    if (!kem) return std::nullopt;

    PrekeyEncapsulation out;
    out.header.id = prekey.id;
    out.header.ephemeral_public = x25519_public(ephemeral);
    out.header.mlkem_ciphertext = kem->ciphertext;
    out.shared.x25519_shared = std::move(*x25519_shared);
    out.shared.mlkem_shared = std::move(kem->shared_secret);
    return out;
}

std::optional<PrekeyShared> open_with_prekey(const PrekeySecret& secret, const PrekeyHeader& header) {
    if (!equal_ct(secret.id, header.id)) return std::nullopt;
    auto x25519_shared = derive_x25519_shared(secret.x25519_secret, header.ephemeral_public);
    if (!x25519_shared) return std::nullopt;
    // A changed ciphertext still gives a secret, so a returned value does not prove that both
    // sides agree.
    auto mlkem_shared = mlkem_decapsulate(secret.mlkem_secret, header.mlkem_ciphertext);
    if (!mlkem_shared) return std::nullopt;
    PrekeyShared out;
    out.x25519_shared = std::move(*x25519_shared);
    out.mlkem_shared = std::move(*mlkem_shared);
    return out;
}

ByteArray<kPrekeyHeaderSize> encode_prekey_header(const PrekeyHeader& header) {
    ByteWriter w(kPrekeyHeaderSize);
    w.bytes(header.id).bytes(header.ephemeral_public).bytes(header.mlkem_ciphertext);
    return *ByteReader(w.view()).array<kPrekeyHeaderSize>();
}

std::optional<PrekeyHeader> parse_prekey_header(ByteView bytes) {
    ByteReader r(bytes);
    PrekeyHeader h;
    if (!r.read_into(std::span(h.id)) || !r.read_into(std::span(h.ephemeral_public)) ||
        !r.read_into(std::span(h.mlkem_ciphertext)) || !r.at_end())
        return std::nullopt;
    return h;
}

SecretBytes encode_prekey_secret(const PrekeySecret& secret) {
    // Reserved to the exact size, so the buffer never moves and leaves no copy.
    ByteWriter w(kEncodedPrekeySecretSize);
    w.bytes(secret.id).u64(secret.expiry).bytes(secret.x25519_secret).bytes(secret.mlkem_secret);
    return SecretBytes(std::move(w).take());
}

std::optional<PrekeySecret> decode_prekey_secret(ByteView bytes) {
    ByteReader r(bytes);
    PrekeySecret s;
    if (!r.read_into(std::span(s.id))) return std::nullopt;
    const auto expiry = r.u64();
    // Tests whether the expiry was present, not its value, so a stored 0 is accepted.
    if (!expiry || !r.read_into(s.x25519_secret.span()) || !r.read_into(s.mlkem_secret.span()) || !r.at_end())
        return std::nullopt;
    s.expiry = *expiry;
    return s;
}

std::vector<SecretBytes> encode_prekey_secrets(const PrekeySecrets& secrets) {
    std::vector<SecretBytes> out;
    out.reserve(secrets.size());
    for (const auto& [id, secret] : secrets) out.push_back(encode_prekey_secret(secret));
    return out;
}

// Adds to what secrets already holds. Items that do not decode are skipped, and a repeated id
// takes the later item.
void decode_prekey_secrets(PrekeySecrets& secrets, std::span<const ByteView> items) {
    for (ByteView item : items) {
        auto secret = decode_prekey_secret(item);
        if (!secret) continue;
        const PrekeyId id = secret->id;
        secrets.insert_or_assign(id, std::move(*secret));
    }
}

void drop_expired_prekeys(PrekeySecrets& secrets, std::uint64_t now) {
    std::erase_if(secrets, [now](const auto& entry) { return entry.second.expiry <= now; });
}

}  // namespace wendlar
