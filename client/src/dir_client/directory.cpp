/*
 * Seals the user's addresses once per contact with a root, deposits them on a relay, and finds a
 * contact's record again. Both directions meet in the locator: publishing takes it from sealing,
 * while a lookup derives it from the pair's root, the publisher's key and the hour. dir_publish
 * and dir_lookup read the clock once and hand it to their _at forms, so one run works with a
 * single time. Profile and settings are loaded before the first relay request.
 */
#include "dir_client/directory.hpp"

#include <array>

#include "net/relay_wire.hpp"
#include "relay_client/relay_client.hpp"
#include "settings/settings.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

namespace {

RelayTarget directory_target(const std::string& relay, const ByteArray<32>& locator, const PublicKey& contact_key,
                             const std::optional<Key32>& access_key, std::uint8_t pow_bits) {
    RelayTarget target;
    target.relay = relay;
    target.token = locator;
    target.access_key = access_key;
    target.pow_bits = pow_bits;
    target.isolation_key = contact_key;
    return target;
}

// The valid record of `blobs` with the greatest `issued`, the first of equals.
std::optional<DirectoryRecord> best_record(const std::vector<Bytes>& blobs, const Key32& root, const PublicKey& key,
                                           std::uint64_t now) {
    std::optional<DirectoryRecord> best;
    for (const Bytes& blob : blobs) {
        auto record = open_directory_record(root, key, blob);
        // A record ends at the very second in `expires`: with expires equal to now it is dropped,
        // with now + 1 it still counts.
        if (!record || now >= record->expires) continue;
        if (!best || record->issued > best->issued) best = std::move(record);
    }
    return best;
}

}  // namespace

ByteArray<32> directory_locator(const Key32& root, const PublicKey& publisher, std::uint64_t epoch) {
    std::array<std::uint8_t, 8> extra{};
    // The hour goes into the derivation as eight big-endian bytes. The result must equal the
    // locator that sealing yields, or a lookup peeks where nothing was deposited.
    store_u64_be(extra.data(), epoch);
    const Key32 key = derive_directory_key(root, kDirectoryLocatorLabel, publisher, extra);
    ByteArray<32> locator{};
    std::copy_n(key.data(), locator.size(), locator.begin());
    return locator;
}

Task<Result<PublishCounts>> dir_publish(std::string relay, std::vector<DirectoryEntry> entries) {
    co_return co_await dir_publish_at(std::move(relay), std::move(entries), relay_unix_now());
}

Task<Result<PublishCounts>> dir_publish_at(std::string relay, std::vector<DirectoryEntry> entries, std::uint64_t now) {
    const Identity identity = load_identity();
    const ContactBook book = load_contacts();
    const std::optional<Key32> access_key = relay_key_setting();
    const std::uint8_t pow_bits = relay_pow_bits_setting();

    const std::uint64_t issued = now;
    const std::uint64_t expires = now + DIRECTORY_RECORD_VALIDITY_SECS;
    const std::uint64_t epoch = now / kDirectoryEpochSecs;

    PublishCounts counts;
    for (const auto& [name, contact] : book) {
        if (!contact.has_root) {
            ++counts.skipped;
            continue;
        }
        // Sealing happens per contact, so entries that are too large are noticed at the first
        // contact with a root. A book without such contacts gives counts and no error.
        auto sealed = seal_directory_record(contact.root, identity, issued, expires, entries, epoch);
        if (!sealed) co_return fail(kRecordTooLarge);
        RelayTarget target = directory_target(relay, sealed->locator, contact.key, access_key, pow_bits);
        const RelayExchangeOptions options;
        auto deposited = co_await relay_deposit(std::move(target), std::move(sealed->sealed), options);
        if (!deposited) co_return fail(std::move(deposited.error()));
        ++counts.published;
    }
    co_return counts;
}

Task<Result<DirectoryLookup>> dir_lookup(std::string relay, std::string contact) {
    co_return co_await dir_lookup_at(std::move(relay), std::move(contact), relay_unix_now());
}

Task<Result<DirectoryLookup>> dir_lookup_at(std::string relay, std::string contact, std::uint64_t now) {
    const ContactBook book = load_contacts();
    const auto it = book.find(contact);
    if (it == book.end()) co_return DirectoryLookup{DirectoryLookup::UnknownContact{}};
    if (!it->second.has_root) co_return DirectoryLookup{DirectoryLookup::NoPairwiseRoot{}};
    const PublicKey key = it->second.key;
    const Key32 root = it->second.root;
    const std::optional<Key32> access_key = relay_key_setting();
    const std::uint8_t pow_bits = relay_pow_bits_setting();

    const std::uint64_t current = now / kDirectoryEpochSecs;
    std::vector<std::uint64_t> epochs{current};
    // The test keeps the unsigned subtraction from wrapping in hour 0. A record deposited in hour
    // 5 is looked for during hours 5 and 6, so publishing shortly before the hour turns still
    // works.
    if (current > 0) epochs.push_back(current - 1);
    for (const std::uint64_t epoch : epochs) {
        RelayTarget target = directory_target(relay, directory_locator(root, key, epoch), key, access_key, pow_bits);
        const RelayExchangeOptions options;
        auto blobs = co_await relay_peek(std::move(target), options);
        // A relay error ends the lookup without trying the previous hour, so it can't pass for
        // NoCurrentRecord.
        if (!blobs) co_return fail(std::move(blobs.error()));
        if (auto best = best_record(*blobs, root, key, now))
            co_return DirectoryLookup{DirectoryLookup::Found{std::move(*best), key}};
    }
    co_return DirectoryLookup{DirectoryLookup::NoCurrentRecord{}};
}

Result<DirectoryLookup> run_dir_lookup(const std::string& relay, const std::string& contact) {
    return run_to_completion<DirectoryLookup>([&]() { return dir_lookup(relay, contact); });
}

SplitAddresses split_addresses(std::span<const DirectoryEntry> entries) {
    SplitAddresses out;
    for (const DirectoryEntry& e : entries) {
        auto& slot = e.kind == DirectoryEntryKind::Onion ? out.onion : out.direct;
        // Later addresses of a kind are ignored: direct A, onion B, onion C gives onion B and
        // direct A.
        if (!slot) slot = e.address;
    }
    return out;
}

}  // namespace wendlar
