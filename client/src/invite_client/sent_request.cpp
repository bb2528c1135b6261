/*
 * Keeps a profile's friend requests as records in one sealed list and asks the relay whether an
 * inviter has answered one. Changes go through change_records, which holds a mutex and then a file
 * lock from load to save, while unanswered_request reads without them. The request to send is the
 * one remember_sent_request returns, which may be an older one than the caller made.
 * look_for_acceptance works on the request it is given and records nothing, so a caller stores the
 * answer with update_sent_request.
 */
#include "invite_client/sent_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/files.hpp"
#include "invite_client/invite_text.hpp"
#include "invite_client/sealed_list.hpp"
#include "settings/settings.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kSentRequestsAtRestLabel = "wendlar/friend-requests-at-rest/v1";
constexpr std::string_view kWhat = "the record of your friend requests";

// A record: version, flags, the invite, the request, the root, the access
// key (zeros without one), the work bits, the relay's length and text.
constexpr std::uint8_t kRecordVersion = 1;
constexpr std::uint8_t kAccepted = 0x01;
constexpr std::uint8_t kInviteRelay = 0x02;
constexpr std::uint8_t kHasKey = 0x04;
constexpr std::uint8_t kHasPow = 0x08;

// The flags tell an absent setting from a zero one: work bits of 0 set kHasPow and come back as 0,
// not as none. An unaccepted request on the invite's relay with a key and no bits has flags 0x02 |
// 0x04 = 0x06. The invite is written without a length, so it must be exactly kInviteSize bytes or
// the later fields shift on reading.
SecretBytes encode_record(const SentRequest& r) {
    std::uint8_t flags = 0;
    if (r.accepted) flags |= kAccepted;
    if (r.settings.invite_relay) flags |= kInviteRelay;
    if (r.settings.access_key) flags |= kHasKey;
    if (r.settings.pow_bits) flags |= kHasPow;
    // The length is stored in 16 bits; cutting the text at 65535 bytes keeps the cast below from
    // wrapping.
    const std::string relay = r.relay.substr(0, 0xffff);
    ByteWriter w(2 + kInviteSize + kInviteRequestSize + 32 + 32 + 1 + 2 + relay.size());
    w.u8(kRecordVersion).u8(flags).bytes(r.invite).bytes(r.request).bytes(r.root);
    w.bytes(r.settings.access_key ? *r.settings.access_key : Key32{});
    w.u8(r.settings.pow_bits.value_or(0)).u16(static_cast<std::uint16_t>(relay.size())).text(relay);
    return SecretBytes(std::move(w).take());
}

std::optional<SentRequest> decode_record(ByteView bytes) {
    ByteReader rd(bytes);
    auto version = rd.u8();
    auto flags = rd.u8();
    if (!version || *version != kRecordVersion || !flags) return std::nullopt;
    SentRequest r;
    auto invite = rd.bytes(kInviteSize);
    if (!invite || !rd.read_into(std::span(r.request)) || !rd.read_into(r.root.span())) return std::nullopt;
    r.invite = SecretBytes(*invite);
    Key32 key;
    // A failed read makes each later step empty too, so the one check of relay below covers the
    // key, the bits and the length as well.
    auto pow = rd.read_into(key.span()) ? rd.u8() : std::nullopt;
    auto relay_size = pow ? rd.u16() : std::nullopt;
    auto relay = relay_size ? rd.bytes(*relay_size) : std::nullopt;
    if (!relay || !rd.at_end()) return std::nullopt;
    r.accepted = (*flags & kAccepted) != 0;
    r.settings.invite_relay = (*flags & kInviteRelay) != 0;
    if (*flags & kHasKey) r.settings.access_key = key;
    if (*flags & kHasPow) r.settings.pow_bits = *pow;
    r.relay = std::string(as_text(*relay));
    return r;
}

// Compares the invite and the requester's identity only, so a record still matches after its
// relay, settings or accepted flag has changed.
bool same_request(const SentRequest& a, const SentRequest& b) {
    return equal_ct(a.invite.view(), b.invite.view()) && a.requester_key() == b.requester_key();
}

// Orders the load, change and save of the list among this process's
// threads; the file lock orders the profile's processes.
std::mutex& list_mutex() {
    static std::mutex m;
    return m;
}

struct Records {
    std::vector<SentRequest> requests;
    SealedEntries unreadable;  // entries of a later format: kept as they are
};

// Reads the list under the caller's locks; a list that cannot be read is
// kept aside first, so that the rewrite loses nothing.
Result<Records> load_records(const std::string& path) {
    StoredList stored = read_sealed_list(path, kSentRequestsAtRestLabel, false);
    // When the damaged file cannot be moved, the error stops the change before anything is written
    // over it. Otherwise the entries read before the damage are still loaded, and a save puts them
    // in a new file.
    if (stored.damaged) {
        if (auto aside = keep_list_aside(path, kWhat); !aside) return fail(std::move(aside.error()));
    }
    Records out;
    for (auto& e : stored.entries) {
        if (auto r = decode_record(e))
            out.requests.push_back(std::move(*r));
        else
            out.unreadable.push_back(std::move(e));
    }
    return out;
}

Result<void> save_records(const std::string& path, const Records& records) {
    SealedEntries entries = records.unreadable;
    for (const auto& r : records.requests) entries.push_back(encode_record(r));
    if (auto w = write_sealed_list(path, kSentRequestsAtRestLabel, entries); !w)
        return fail(std::move(w.error()).wrap(fmt::format("could not save {} ({})", kWhat, path)));
    return {};
}

// Load, change, save under both locks; `change` returns whether to save.
template <class Change>
Result<void> change_records(Change&& change) {
    // The mutex is not recursive, so `change` must not call back into anything that ends up here
    // again.
    std::lock_guard guard(list_mutex());
    const std::string path = profile_file_path(kSentRequestsFileName);
    auto file_lock = lock_file_for(path);
    if (!file_lock) return fail(std::move(file_lock.error()));
    auto records = load_records(path);
    if (!records) return fail(std::move(records.error()));
    // Returning false counts as success without a write, though loading may already have moved a
    // damaged list aside.
    if (!change(*records)) return {};
    return save_records(path, *records);
}

RelayToken as_token(const Key32& key) {
    RelayToken t;
    std::copy(key.view().begin(), key.view().end(), t.begin());
    return t;
}

}  // namespace

RelayTarget invite_exchange_target(const std::string& relay, const InviteRelaySettings& settings,
                                   const RelayToken& token) {
    RelayTarget t;
    t.relay = relay;
    t.token = token;
    // Key and bits fall back separately: an invite relay with a key but no bits uses that key with
    // the configured bits. Without invite_relay both come from the settings, even if the record
    // holds values.
    t.access_key = settings.invite_relay && settings.access_key ? settings.access_key : relay_key_setting();
    t.pow_bits = settings.invite_relay && settings.pow_bits ? *settings.pow_bits : relay_pow_bits_setting();
    return t;
}

PublicKey SentRequest::inviter_key() const {
    // Copies straight from the raw bytes without decoding them, so the invite must be full length;
    // decode_record only yields such invites.
    PublicKey k{};
    std::copy_n(invite.view().begin() + kInviteIdentityOffset, k.size(), k.begin());
    return k;
}

PublicKey SentRequest::requester_key() const {
    PublicKey k{};
    std::copy_n(request.begin() + kRequestIdentityOffset, k.size(), k.begin());
    return k;
}

Result<SentRequest> remember_sent_request(const PublicKey& requester, SentRequest fresh) {
    std::optional<SentRequest> known;
    auto changed = change_records([&](Records& records) {
        for (const auto& r : records.requests)
            if (equal_ct(r.invite.view(), fresh.invite.view()) && r.requester_key() == requester) {
                // The stored request wins and `fresh` is dropped, so the list needs no save.
                known = r;
                return false;
            }
        records.requests.push_back(fresh);
        return true;
    });
    // A request that could not be recorded is an error, not a request to send: a retry would not
    // find it and would go out with other secrets.
    if (!changed) return fail(std::move(changed.error()).wrap("the friend request was not sent"));
    return known ? std::move(*known) : std::move(fresh);
}

Result<void> update_sent_request(const SentRequest& request) {
    return change_records([&](Records& records) {
        for (auto& r : records.requests)
            if (same_request(r, request)) {
                r = request;
                return true;
            }
        // No matching record is not an error: nothing is added and the caller sees success.
        return false;
    });
}

std::optional<SentRequest> unanswered_request(const PublicKey& inviter, const Key32& root) {
    StoredList stored = read_sealed_list(profile_file_path(kSentRequestsFileName), kSentRequestsAtRestLabel, false);
    // A damaged list is kept aside, with a warning, rather than read as
    // empty without a word.
    if (stored.damaged) (void)change_records([](Records&) { return false; });
    for (const auto& e : stored.entries) {
        auto r = decode_record(e);
        if (r && !r->accepted && r->inviter_key() == inviter && r->root == root) return r;
    }
    return std::nullopt;
}

Task<Result<RequestAnswer>> look_for_acceptance(const SentRequest& request) {
    auto invite = decode_invite(request.invite);
    auto fields = decode_invite_request(request.request);
    if (!invite || !fields) co_return fail("the record of this friend request is damaged");
    const Key32 seal_key = derive_invite_key(invite->invite_secret, kInviteSealLabel);
    RelayTarget target = invite_exchange_target(
        request.relay, request.settings,
        as_token(derive_invite_key(invite->invite_secret, kInviteAcceptanceLocatorLabel)));
    target.isolation_key = IsolationKey(invite->identity_public);
    auto blobs = co_await relay_peek(std::move(target));
    if (!blobs) co_return fail(std::move(blobs.error()));

    // Ties the inviter's keys to this request's identity, ephemeral key and ciphertext, so an
    // acceptance signed for another request does not verify here.
    const InviteTranscript transcript = build_invite_transcript(invite->identity_public, fields->requester_identity,
                                                                invite->x25519_public, fields->ephemeral_public,
                                                                invite->mlkem_public, fields->ciphertext);
    const Bytes signed_message = invite_signed_message(InviteRole::Acceptance, transcript);
    bool other = false;
    for (const Bytes& blob : *blobs) {
        // Blobs that do not open or are not signature-sized count for nothing. Given one of those,
        // one signed for another request and one for this request, the answer is Accepted; without
        // the last it is TakenByAnother, and with the first alone Waiting.
        auto signature = open_invite_blob(seal_key, blob);
        if (!signature || signature->size() != kSignatureSize) continue;
        if (verify_ed25519(invite->identity_public, signed_message, *signature)) co_return RequestAnswer::Accepted;
        other = true;
    }
    co_return other ? RequestAnswer::TakenByAnother : RequestAnswer::Waiting;
}

}  // namespace wendlar
