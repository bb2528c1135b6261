#include "rotate_client/rotation.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "base/files.hpp"
#include "base/print.hpp"
#include "offline_client/channel_store.hpp"
#include "offline_client/offline_poll.hpp"
#include "oskeystore/storage_key.hpp"
#include "relay_client/relay_client.hpp"
#include "settings/settings.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

namespace {

// A contact that takes part in rotations: one with a pairwise root.
struct RootedContact {
    std::string name;
    Key32 root;
    PublicKey key{};
};

// In name order (the book's order).
std::vector<RootedContact> rooted_contacts() {
    std::vector<RootedContact> out;
    for (const auto& [name, contact] : load_contacts())
        if (contact.has_root) out.push_back(RootedContact{name, contact.root, contact.key});
    return out;
}

template <std::size_t N>
ByteArray<N> plain_copy(const Secret<N>& secret) {
    ByteArray<N> out;
    std::copy_n(secret.data(), N, out.begin());
    return out;
}

// The settings read once per operation.
struct RelaySettings {
    std::optional<Key32> access_key;
    std::uint8_t pow_bits = 0;
};

RelaySettings read_relay_settings() { return RelaySettings{relay_key_setting(), relay_pow_bits_setting()}; }

// Rotation requests are isolated by the pairwise root.
RelayTarget rotation_target(const std::string& relay, const Key32& locator, const RelaySettings& settings,
                            const Key32& root) {
    RelayTarget t;
    t.relay = relay;
    t.token = plain_copy(locator);
    t.access_key = settings.access_key;
    t.pow_bits = settings.pow_bits;
    t.isolation_key = plain_copy(root);
    return t;
}

std::string pending_path() { return profile_file_path(kPendingIdentityFile); }

// The new identity of an unfinished rotation away from `old_key`; absent when
// there is none, when it belongs to another old key (a rotation that did
// finish) or when the file does not open.
std::optional<Identity> load_pending_identity(const PublicKey& old_key) {
    auto file = read_file(pending_path());
    if (!file) return std::nullopt;
    auto opened = open_at_rest(storage_key(), kPendingIdentityAtRestLabel, *file);
    if (!opened) return std::nullopt;
    const SecretBytes plain(std::move(*opened));
    ByteReader r(plain.view());
    auto old_public = r.bytes(kPublicKeySize);
    auto seed = r.bytes(kIdentitySeedSize);
    if (!old_public || !seed || !r.at_end() || !equal_ct(*old_public, old_key)) return std::nullopt;
    return Identity::from_seed(Secret<kIdentitySeedSize>::from_view(*seed));
}

Result<void> save_pending_identity(const PublicKey& old_key, const Identity& next) {
    ByteWriter w(kPendingIdentitySize);
    w.bytes(old_key).bytes(next.seed());
    const SecretBytes plain(std::move(w).take());
    const std::string path = pending_path();
    if (auto saved = write_atomic(path, seal_at_rest(storage_key(), kPendingIdentityAtRestLabel, plain.view()), 0600);
        !saved)
        return fail(std::move(saved.error()).wrap(fmt::format("could not save the new identity to {}", path)));
    return {};
}

// A failing random source as the operation's error: "rng: {source's text}".
Result<Nonce> draw_nonce() { return try_random_array<kNonceSize>(); }

}  // namespace

Bytes seal_migration_blob(const Key32& seal_key, const Nonce& nonce, ByteView statement) {
    ByteWriter w(kMigrationBlobNonceSize + statement.size() + kTagSize);
    w.bytes(nonce).bytes(seal_aead(seal_key, nonce, as_bytes(kMigrationBlobAad), statement));
    return std::move(w).take();
}

std::optional<MigrationStatement> open_migration_blob(const Key32& seal_key, ByteView blob) {
    ByteReader r(blob);
    auto nonce = r.array<kMigrationBlobNonceSize>();
    if (!nonce) return std::nullopt;
    auto plain = open_aead(seal_key, *nonce, as_bytes(kMigrationBlobAad), r.rest());
    if (!plain) return std::nullopt;
    return decode_migration(*plain);
}

Task<Result<RotationOutcome>> rotate_identity(std::string relay) {
    const Identity old_identity = load_identity();
    const PublicKey old_key = old_identity.public_key();
    const std::vector<RootedContact> contacts = rooted_contacts();

    // Resume an unfinished rotation away from this identity with the identity
    // it announced: its contacts may have applied that statement already.
    std::optional<Identity> resumed;
    if (!contacts.empty()) resumed = load_pending_identity(old_key);
    const Identity next = resumed ? std::move(*resumed) : generate_identity();
    resumed.reset();
    if (!contacts.empty()) {
        if (auto saved = save_pending_identity(old_key, next); !saved) co_return fail(std::move(saved.error()));
    }

    const Bytes statement = encode_migration(sign_migration(old_identity, next));
    const RelaySettings settings = read_relay_settings();
    for (const RootedContact& contact : contacts) {
        const Key32 locator = derive_migration_key(contact.root, MigrationLabel::Locator, old_key);
        const Key32 seal_key = derive_migration_key(contact.root, MigrationLabel::SealKey, old_key);
        auto nonce = draw_nonce();
        if (!nonce) co_return fail(std::move(nonce.error()));
        auto deposited = co_await relay_deposit(rotation_target(relay, locator, settings, contact.root),
                                                seal_migration_blob(seal_key, *nonce, statement));
        if (!deposited) co_return fail(std::move(deposited.error()));
    }

    // The offline channels are named by the own key: they move to the new
    // key's names together with the switch, under their locks, so that no
    // send of another process starts a chain again under the old names or
    // goes on with a copy left behind.
    const std::string old_owner = offline_owner_text(old_key);
    const std::string new_owner = offline_owner_text(next.public_key());
    std::vector<std::pair<std::string, PublicKey>> channels;
    for (const RootedContact& contact : contacts) {
        channels.emplace_back(old_owner, contact.key);
        channels.emplace_back(new_owner, contact.key);
    }
    auto channel_locks = co_await lock_offline_channels(std::move(channels));
    if (!channel_locks) co_return fail(std::move(channel_locks.error()));

    if (auto written = replace_identity(old_key, next); !written) co_return fail(std::move(written.error()));
    for (const RootedContact& contact : contacts)
        if (auto moved = move_offline_channel(contact.root, old_key, contact.key, next.public_key(), contact.key);
            !moved)
            print_err(fmt::format("warning: {}; offline messages with '{}' may not open until you connect live once\n",
                                  moved.error().chain(), contact.name));
    channel_locks->clear();
    // Once adopted, a leftover pending file names an old key that is no
    // longer ours and is ignored, so a failed removal does no harm.
    if (!contacts.empty()) (void)::unlink(pending_path().c_str());

    co_return RotationOutcome{short_fingerprint(next.public_key()), contacts.size()};
}

Task<Result<std::vector<AppliedRotation>>> apply_rotations(std::string relay) {
    const std::vector<RootedContact> contacts = rooted_contacts();
    const RelaySettings settings = read_relay_settings();

    struct Found {
        std::string name;
        Key32 root;
        PublicKey pinned{};  // the key the statement was verified against
        PublicKey next{};
    };
    std::vector<Found> found;
    for (const RootedContact& contact : contacts) {
        const Key32 locator = derive_migration_key(contact.root, MigrationLabel::Locator, contact.key);
        const Key32 seal_key = derive_migration_key(contact.root, MigrationLabel::SealKey, contact.key);
        auto blobs = co_await relay_peek(rotation_target(relay, locator, settings, contact.root));
        if (!blobs) co_return fail(std::move(blobs.error()));
        for (const Bytes& blob : *blobs) {
            auto statement = open_migration_blob(seal_key, blob);
            if (!statement) continue;
            auto next = verify_migration(*statement, contact.key);
            // A statement that names the pinned key again moves nothing.
            if (!next || *next == contact.key) continue;
            found.push_back(Found{contact.name, contact.root, contact.key, *next});
            break;
        }
    }

    // What a contact sent before rotating lies under mailboxes named by its
    // old key, which no poll reads once the new key is pinned, and every
    // later message builds on it: read first, while the book pins the old
    // key. A contact whose mailboxes could not all be read keeps that key
    // until a later check (its statement stays on the relay).
    std::set<std::string> unread;
    if (!found.empty()) {
        auto polled = co_await offline_poll(relay);
        if (!polled)
            co_return fail(
                Error(fmt::format("no rotation was applied: the offline messages sent before it must be "
                                  "read first, and the poll failed ({})",
                                  polled.error().chain())));
        unread.insert(polled->incomplete.begin(), polled->incomplete.end());
        for (const RefusedContact& r : polled->refused) unread.insert(r.contact);
        std::map<std::string, std::size_t> read;
        for (const PolledMessage& m : polled->messages) ++read[m.contact];
        for (const auto& [name, count] : read)
            print_err(fmt::format("note: {} offline message(s) from '{}' read and stored first; 'history' shows them\n",
                                  count, name));
    }

    const PublicKey own_key = load_identity().public_key();
    const std::string owner = offline_owner_text(own_key);
    std::vector<AppliedRotation> applied;
    for (const Found& f : found) {
        if (unread.contains(f.name)) {
            print_err(
                fmt::format("warning: '{}' is not re-pinned yet: the offline messages they sent before rotating "
                            "could not all be read; the next check tries again\n",
                            f.name));
            continue;
        }
        // The channel is named by the pinned key: it moves to the new key's
        // name with the re-pin, under the locks of both names.
        std::vector<std::pair<std::string, PublicKey>> both;
        both.emplace_back(owner, f.pinned);
        both.emplace_back(owner, f.next);
        auto channel_locks = co_await lock_offline_channels(std::move(both));
        if (!channel_locks) co_return fail(std::move(channel_locks.error()));
        bool present = false;
        auto saved = update_contacts([&](ContactBook& book) {
            auto it = book.find(f.name);
            // Gone, or re-pinned meanwhile to a key the statement was not
            // signed by: the statement no longer speaks for this contact.
            if (it == book.end() || it->second.key != f.pinned) return false;
            present = true;
            it->second.key = f.next;
            return true;
        });
        if (!present) continue;
        // The statement stays on the relay, so the next check applies it again.
        if (!saved)
            print_err(fmt::format("warning: {}; '{}' will be re-pinned again at the next check\n",
                                  saved.error().chain(), f.name));
        else if (auto moved = move_offline_channel(f.root, own_key, f.pinned, own_key, f.next); !moved)
            print_err(fmt::format("warning: {}; offline messages with '{}' may not open until you connect live once\n",
                                  moved.error().chain(), f.name));
        applied.push_back(AppliedRotation{f.name, short_fingerprint(f.next)});
    }
    co_return applied;
}

std::string rotate_report(const RotationOutcome& outcome, std::string_view relay) {
    return fmt::format(
        "✓ identity rotated to {}; {} contact(s) notified.\n"
        "  next: run 'dir-publish {} <onion> [ip]' so contacts resolve your new key.\n",
        outcome.new_fingerprint, outcome.notified, relay);
}

std::string rotate_check_report(const std::vector<AppliedRotation>& applied) {
    if (applied.empty()) return "no contact identity rotations pending.\n";
    std::string out;
    for (const AppliedRotation& a : applied)
        out += fmt::format("🔄 '{}' rotated their identity → re-pinned to {}\n", a.name, a.new_fingerprint);
    out += fmt::format("--- applied {} identity rotation(s); re-verify out-of-band if unsure ---\n", applied.size());
    return out;
}

}  // namespace wendlar
