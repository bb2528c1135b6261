/*
 * Builds and reads invite texts, keeps the matching pending entries on disk, and seals and opens
 * invite blobs. Creation collects the relay settings, generates the invite, stores its pending
 * half and only then turns the public half into hex, so a failed save leaves no text to hand out.
 * Creation and retirement both rewrite the stored list: each takes the process mutex first, then
 * the file lock, and holds both from the read to the write. Decoding reverses the hex and tells
 * the two text forms apart by length alone.
 */
#include "invite_client/invite_text.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/env.hpp"
#include "base/files.hpp"
#include "invite_client/sealed_list.hpp"
#include "settings/settings.hpp"
#include "store/identity_store.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/invite.hpp"

namespace wendlar {

namespace {

// Serialises the read-change-write of the list within the process, so that
// two creations (or a creation and a retirement) never lose each other.
std::mutex& pending_list_lock() {
    static std::mutex m;
    return m;
}

// A variable set to the empty string counts as unset here, so the caller falls back to the config
// file.
std::optional<std::string> env_nonempty(const char* name) {
    auto v = env_text(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
}

// A missing or blank value adds no line at all, so the settings text never holds a key with
// nothing after it.
void add_line(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    const std::string_view v = trim(*value, true);
    if (v.empty()) return;
    out += key;
    out += '=';
    out += v;
    out += '\n';
}

// The relay settings an invitee needs to reach the inviter's relay (its
// address, access key and proof-of-work bits, and the fallback relay); empty
// when no relay is configured. The Tor settings (bridge, clearnet relay) are
// the inviter's own and stay out: an invitee would route through them.
std::string invite_settings_text() {
    const std::string relay = relay_address_setting();
    if (relay.empty()) return {};
    std::string out = "relay=" + relay + "\n";
    auto key = env_nonempty("WENDLAR_RELAY_KEY");
    if (!key) key = config_value("key");
    add_line(out, "key", key);
    // Only this local copy is cleared; the key also stands in `out`, which create_invite wipes
    // once the text is encoded.
    if (key) wipe(*key);
    // A relay that asks for more work than the default refuses requests made
    // with less: the bits go along whenever the inviter set them.
    if (env_text("WENDLAR_RELAY_POW") || config_value("pow"))
        add_line(out, "pow", std::to_string(relay_pow_bits_setting()));
    auto relay2 = env_nonempty("WENDLAR_RELAY2");
    if (!relay2) relay2 = config_value("relay2");
    add_line(out, "relay2", relay2);
    return out;
}

bool is_text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns -1 for anything but a hex digit, which next_hex_byte tests before it combines two
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace {

StoredList read_stored_list(const std::string& path) { return read_sealed_list(path, kInvitesAtRestLabel, true); }

Result<void> write_stored_list(const std::string& path, const PendingInviteList& list) {
    return write_sealed_list(path, kInvitesAtRestLabel, list);
}

}  // namespace

PendingInviteList load_pending_invites() { return read_stored_list(profile_file_path(kInvitesFileName)).entries; }

Result<std::string> create_invite() {
    const Identity me = load_identity();
    std::string settings = invite_settings_text();
    // The guard's destructor clears the settings, which may hold the relay key, on every return
    // below, the error returns included.
    struct WipeSettings {
        std::string& s;
        ~WipeSettings() { wipe(s); }
    } wipe_settings{settings};
    // The length travels as a u16, so a longer text would be cut by the cast further down: 65,536
    // would be written as 0. Checking before the invite is generated also means that a refusal
    // leaves no entry in the pending list.
    if (settings.size() > kMaxInviteSettingsSize)
        return fail(
            fmt::format("the relay settings an invite carries are {} bytes long, more than the {} an invite "
                        "can hold; shorten them (the bridge line, say) and try again",
                        settings.size(), kMaxInviteSettingsSize));

    NewInvite fresh = generate_invite(me);
    {
        // The mutex orders this process's threads; the file lock orders
        // every process of the profile, across the whole read and rewrite.
        std::lock_guard guard(pending_list_lock());
        const std::string path = profile_file_path(kInvitesFileName);
        auto file_lock = lock_file_for(path);
        if (!file_lock) return fail(file_lock.error().wrap("could not save the new invite"));
        StoredList stored = read_stored_list(path);
        // Entries that could still be read stay in `stored` and are written back with the new one.
        // The damaged file must be kept aside first, because the rewrite replaces it; if that
        // fails, nothing is written.
        if (stored.damaged) {
            if (auto aside = keep_list_aside(path, "the pending-invite list"); !aside)
                return fail(std::move(aside.error()).wrap("no invite was made"));
        }
        stored.entries.push_back(encode_pending_invite(fresh.pending));
        // An invite whose secrets are not stored could never be accepted:
        // it is not handed out.
        if (auto w = write_stored_list(path, stored.entries); !w)
            return fail(
                w.error().wrap(fmt::format("could not save the new invite to the pending-invite list {}; "
                                           "no invite was made",
                                           path)));
    }

    SecretBytes invite(encode_invite(fresh.invite));
    // Without settings the text is the bare invite with no length in front, the form
    // decode_invite_text recognises by its exact size.
    if (settings.empty()) return hex_lower(invite);
    ByteWriter w(kInviteSettingsLengthSize + settings.size() + invite.size());
    w.u16(static_cast<std::uint16_t>(settings.size())).text(settings).bytes(invite);
    SecretBytes whole(std::move(w).take());
    return hex_lower(whole);
}

Result<void> retire_pending_invite(ByteView entry) {
    std::lock_guard guard(pending_list_lock());
    const std::string path = profile_file_path(kInvitesFileName);
    auto file_lock = lock_file_for(path);
    if (!file_lock) return fail(file_lock.error().wrap("could not remove the used invite from the pending list"));
    StoredList stored = read_stored_list(path);
    const auto before = stored.entries.size();
    // Whole entries are compared, and every duplicate goes, so no second copy of the invite stays
    // open.
    std::erase_if(stored.entries, [&](const SecretBytes& e) { return equal_ct(e.view(), entry); });
    if (stored.entries.size() == before) return {};
    // Writing back only the readable entries would lose the damaged part for good, and unlike
    // create_invite this function keeps no copy aside, so it refuses.
    if (stored.damaged) return fail("the pending-invite list is damaged; the used invite was not removed");
    if (auto w = write_stored_list(path, stored.entries); !w)
        return fail(w.error().wrap("could not remove the used invite from the pending list"));
    return {};
}

std::string hex_lower(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

std::optional<std::uint8_t> next_hex_byte(std::string_view text, std::size_t pair) {
    // Halving rounds down, so a last unpaired digit is never read: "0aF" has one pair, and pair 1
    // is absent.
    if (pair >= text.size() / 2) return std::nullopt;
    const int hi = hex_digit(text[2 * pair]), lo = hex_digit(text[2 * pair + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>((hi << 4) | lo);
}

Error malformed_invite_error() { return Error(std::string(kMalformedInvite)); }

Result<DecodedInviteText> decode_invite_text(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (!is_text_space(c)) digits += c;
    if (digits.empty() || digits.size() % 2 != 0) return fail(std::string(kInviteNotHex));
    SecretBytes bytes;
    // Reserving the full size keeps push_back from reallocating, which would leave partial copies
    // of the secret bytes in freed memory.
    bytes.raw().reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size() / 2; ++i) {
        auto b = next_hex_byte(digits, i);
        if (!b) {
            wipe(digits);
            return fail(std::string(kInviteNotHex));
        }
        bytes.raw().push_back(*b);
    }
    wipe(digits);

    DecodedInviteText out;
    // The size alone decides the form. There is no ambiguity, since the settings form is at least
    // two bytes longer than a bare invite, even with empty settings.
    if (bytes.size() == kInviteSize) {
        out.invite = std::move(bytes);
        return out;
    }
    ByteReader r(bytes);
    auto length = r.u16();
    if (!length) return fail(malformed_invite_error());
    auto settings = r.bytes(*length);
    if (!settings || !is_valid_utf8(as_text(*settings))) return fail(malformed_invite_error());
    auto invite = r.bytes(kInviteSize);
    // The invite must end the text exactly; a single byte too many or too few makes it malformed.
    if (!invite || !r.at_end()) return fail(malformed_invite_error());
    out.settings = std::string(as_text(*settings));
    out.invite = SecretBytes(*invite);
    return out;
}

bool invite_carries_relay_key(std::string_view text) {
    auto decoded = decode_invite_text(text);
    if (!decoded || !decoded->settings) return false;
    std::string& settings = *decoded->settings;
    // The key counts only at the start of a line, either first in the text or right after a
    // newline, so "monkey=1" inside another value does not match.
    const bool carries = settings.starts_with("key=") || settings.find("\nkey=") != std::string::npos;
    wipe(settings);
    return carries;
}

Result<Bytes> seal_invite_blob(const Key32& key, ByteView plaintext) {
    const auto nonce = try_random_array<kInviteBlobNonceSize>();
    if (!nonce) return fail(std::move(nonce.error()));
    ByteWriter w(kInviteBlobOverhead + plaintext.size());
    // The nonce goes in front in clear, since open_invite_blob needs it before it can open the
    // rest.
    w.bytes(*nonce).bytes(seal_aead(key, *nonce, as_bytes(kInviteBlobAad), plaintext));
    return std::move(w).take();
}

std::optional<SecretBytes> open_invite_blob(const Key32& key, ByteView blob) {
    ByteReader r(blob);
    auto nonce = r.array<kInviteBlobNonceSize>();
    if (!nonce) return std::nullopt;
    auto plain = open_aead(key, *nonce, as_bytes(kInviteBlobAad), r.rest());
    if (!plain) return std::nullopt;
    return SecretBytes(std::move(*plain));
}

}  // namespace wendlar
