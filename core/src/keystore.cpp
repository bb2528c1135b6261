/*
 * Turns a contact book into one sealed blob and back, reads a sealed message log, and decides what
 * happens when a contact presents an identity key. Sealing checks the names, writes a version byte
 * and the records, then encrypts under a label; opening runs the other way and gives nothing at
 * all if decryption or a single record fails. Pinning changes only the book in memory, so the
 * caller has to seal it again to keep the change.
 */
#include "wendlar/core/keystore.hpp"

#include <fmt/format.h>

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/utf8.hpp"

namespace wendlar {

namespace {

// Accepts 0 and 1 alone, so a 2 is refused instead of read as true; an absent read stays absent.
std::optional<bool> flag(std::optional<std::uint8_t> b) {
    if (!b || *b > 1) return std::nullopt;
    return *b == 1;
}

// Parses a contact-book plaintext; absent on any departure from the format.
std::optional<ContactBook> decode_contacts(ByteView plain) {
    ByteReader r(plain);
    // On empty input u8() is absent, which also compares unequal to the version.
    if (r.u8() != kContactBookVersion) return std::nullopt;
    ContactBook book;
    while (!r.at_end()) {
        auto n = r.u16();
        if (!n) return std::nullopt;
        auto name = r.bytes(*n);
        if (!name || !is_valid_utf8(*name)) return std::nullopt;
        Contact c;
        auto key = r.array<kPublicKeySize>();
        auto verified = flag(r.u8());
        auto has_root = flag(r.u8());
        if (!key || !verified || !has_root) return std::nullopt;
        c.key = *key;
        c.verified = *verified;
        c.has_root = *has_root;
        // The root follows only when its flag is 1; a record without one ends at the flag.
        if (c.has_root && !r.read_into(c.root.span())) return std::nullopt;
        book.insert_or_assign(std::string(as_text(*name)), std::move(c));
    }
    return book;
}

}  // namespace

Result<void> check_contact_name(std::string_view name) {
    if (name.size() > kMaxContactNameSize)
        return fail(fmt::format("contact name is {} bytes long; at most {} fit", name.size(), kMaxContactNameSize));
    if (!is_valid_utf8(as_bytes(name))) return fail("contact name is not valid UTF-8");
    return {};
}

Result<Bytes> seal_contacts(const ContactBook& book, const Key32& storage_key) {
    // The 1 counts the version byte. This pass checks each name before anything is written, which
    // the 16-bit length cast below relies on.
    std::size_t total = 1;
    for (const auto& [name, c] : book) {
        if (auto ok = check_contact_name(name); !ok)
            return fail(std::move(ok.error()).wrap("cannot seal the contact book"));
        total += kContactRecordFixedSize + name.size() + (c.has_root ? kPairwiseRootSize : 0);
    }
    ByteWriter w(total);
    w.u8(kContactBookVersion);
    for (const auto& [name, c] : book) {
        w.u16(static_cast<std::uint16_t>(name.size())).text(name).bytes(c.key);
        w.u8(c.verified ? 1 : 0).u8(c.has_root ? 1 : 0);
        if (c.has_root) w.bytes(c.root.view());
    }
    SecretBytes plain(std::move(w).take());
    return seal_at_rest(storage_key, kContactsAtRestLabel, plain);
}

std::optional<ContactBook> open_contacts(const Key32& storage_key, ByteView file) {
    auto opened = open_at_rest(storage_key, kContactsAtRestLabel, file);
    if (!opened) return std::nullopt;
    const SecretBytes plain(std::move(*opened));
    return decode_contacts(plain);
}

Result<PinResult> pin_identity_key(ContactBook& book, std::string_view name, const PublicKey& key) {
    if (auto it = book.find(name); it != book.end()) {
        if (it->second.key == key) return PinResult{PinResult::Status::Unchanged};
        // The pinned key stays in the book; the caller gets it and its verified mark to decide
        // with.
        return PinResult{PinResult::Status::KeyChanged, it->second.verified, it->second.key};
    }
    if (auto ok = check_contact_name(name); !ok) return fail(std::move(ok.error()));
    Contact c;
    c.key = key;
    book.emplace(std::string(name), std::move(c));
    return PinResult{PinResult::Status::Added};
}

std::optional<std::vector<MessageLogRecord>> open_message_log(const Key32& storage_key, ByteView file) {
    auto opened = open_at_rest(storage_key, kMessageLogAtRestLabel, file);
    if (!opened) return std::nullopt;
    const SecretBytes plain(std::move(*opened));
    ByteReader r(plain);
    std::vector<MessageLogRecord> out;
    // Wipes the texts decoded so far, since a refused log hands none of them out.
    auto refuse = [&]() -> std::optional<std::vector<MessageLogRecord>> {
        for (auto& m : out) wipe(m.text);
        return std::nullopt;
    };
    while (!r.at_end()) {
        // Kind, time and length take 1 + 8 + 4 = 13 bytes; this check is what lets the three reads
        // be dereferenced untested.
        if (r.remaining() < kMessageLogRecordFixedSize) return refuse();
        const std::uint8_t kind = *r.u8();
        const std::uint64_t time = *r.u64();
        const std::uint32_t n = *r.u32();
        if (kind > 1) return refuse();
        auto text = r.bytes(n);
        if (!text || !is_valid_utf8(*text)) return refuse();
        out.push_back({std::string(as_text(*text)), time, kind});
    }
    return out;
}

}  // namespace wendlar
