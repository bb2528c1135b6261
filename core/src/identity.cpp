/*
 * Builds Ed25519 identities on libsodium, seals them for storage and lets an old identity hand
 * over to a new one. An identity is made from its 32-byte seed alone, so sealing writes only the
 * seed and opening rebuilds the key pair. A migration statement carries signatures by the old and
 * the new key over one shared message, which signing and verifying build with the same helper.
 */
#include "wendlar/core/identity.hpp"

#include <sodium.h>

#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

void ensure_sodium() {
    // The result is kept in a static, so initialisation runs once even with several threads.
    // libsodium returns 1 when it was already initialised, so only a negative value is a failure,
    // and that failure then throws on each later call too.
    static const int ok = sodium_init();
    if (ok < 0) throw Fatal("libsodium could not be initialised");
}

// Layout is label, old key, new key: 29 + 32 + 32 = 93 bytes. Changing the order or label
// invalidates existing statements.
Bytes migration_message(const PublicKey& old_public, const PublicKey& new_public) {
    ByteWriter w(kMigrationMessageSize);
    w.text(kMigrationMessageLabel).bytes(old_public).bytes(new_public);
    return std::move(w).take();
}

}  // namespace

Identity Identity::from_seed(const Secret<kIdentitySeedSize>& seed) {
    ensure_sodium();
    Identity id;
    // libsodium expands the seed (SHA-512, clamping) and wipes its temporaries;
    // the secret key it returns is seed || public key.
    crypto_sign_ed25519_seed_keypair(id.public_key_.data(), id.signing_key_.data(), seed.data());
    return id;
}

Signature Identity::sign(ByteView message) const {
    Signature sig;
    // The length output may be null because an Ed25519 signature is always 64 bytes.
    if (crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), signing_key_.data()) != 0)
        throw Fatal("signature operation failed");
    return sig;
}

Identity generate_identity() {
    const auto seed = random_secret<kIdentitySeedSize>();
    return Identity::from_seed(seed);
}

Bytes seal_identity(const Identity& identity, const Key32& storage_key) {
    return seal_at_rest(storage_key, kIdentityAtRestLabel, identity.seed());
}

std::optional<Identity> open_identity(const Key32& storage_key, ByteView file) {
    auto plain = open_at_rest(storage_key, kIdentityAtRestLabel, file);
    if (!plain) return std::nullopt;
    SecretBytes plaintext(std::move(*plain));
    // The seal vouches for the contents but not their length, so this is checked before the bytes
    // become a fixed-size seed.
    if (plaintext.size() != kIdentitySeedSize) return std::nullopt;
    const auto seed = Secret<kIdentitySeedSize>::from_view(plaintext);
    return Identity::from_seed(seed);
}

bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature) {
    // libsodium takes the key and signature as bare pointers, so a shorter view would be read past
    // its end.
    if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    ensure_sodium();
    // libsodium's verifier is the strict form: it refuses S >= L, a small-order
    // R, a non-canonical or small-order public key, and compares the
    // recomputed R byte for byte (the table test in identity_test.cpp holds it
    // to that).
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) ==
           0;
}

MigrationStatement sign_migration(const Identity& old_identity, const Identity& new_identity) {
    MigrationStatement st;
    st.old_public = old_identity.public_key();
    st.new_public = new_identity.public_key();
    const Bytes msg = migration_message(st.old_public, st.new_public);
    st.old_signature = old_identity.sign(msg);
    st.new_signature = new_identity.sign(msg);
    return st;
}

std::optional<PublicKey> verify_migration(const MigrationStatement& statement, ByteView pinned_key) {
    // The pinned key is compared first: anyone can sign a statement between two keys of their own,
    // and it would pass both signature checks below.
    if (pinned_key.size() != kPublicKeySize || !equal_ct(statement.old_public, pinned_key)) return std::nullopt;
    const Bytes msg = migration_message(statement.old_public, statement.new_public);
    if (!verify_ed25519(statement.old_public, msg, statement.old_signature)) return std::nullopt;
    if (!verify_ed25519(statement.new_public, msg, statement.new_signature)) return std::nullopt;
    return statement.new_public;
}

Bytes encode_migration(const MigrationStatement& statement) {
    ByteWriter w(kMigrationStatementSize);
    w.bytes(statement.old_public)
        .bytes(statement.new_public)
        .bytes(statement.old_signature)
        .bytes(statement.new_signature);
    return std::move(w).take();
}

// Checks the length only: 32 + 32 + 64 + 64 = 192 bytes, with nothing left over. The signatures
// are left to verify_migration.
std::optional<MigrationStatement> decode_migration(ByteView bytes) {
    ByteReader r(bytes);
    MigrationStatement st;
    if (!r.read_into(std::span(st.old_public)) || !r.read_into(std::span(st.new_public)) ||
        !r.read_into(std::span(st.old_signature)) || !r.read_into(std::span(st.new_signature)) || !r.at_end())
        return std::nullopt;
    return st;
}

Key32 derive_migration_key(const Key32& key, MigrationLabel label, std::span<const std::uint8_t, 32> value) {
    const std::string_view text = label == MigrationLabel::Locator ? kMigrationLocatorLabel : kMigrationSealKeyLabel;
    auto mac = hmac_sha256(key.view(), {as_bytes(text), ByteView(value)});
    Key32 out(mac);
    // The MAC is itself the derived key, so the local array is wiped once the key object has been
    // built.
    wipe(mac);
    return out;
}

}  // namespace wendlar
