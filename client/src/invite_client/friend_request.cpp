#include "invite_client/friend_request.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/env.hpp"
#include "base/print.hpp"
#include "invite_client/invite_text.hpp"
#include "relay_client/relay_client.hpp"
#include "settings/settings.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "tor/tor_log.hpp"
#include "wendlar/core/handshake.hpp"
#include "wendlar/core/invite.hpp"

namespace wendlar {

namespace {

RelayToken as_token(const Key32& key) {
    RelayToken t;
    std::copy(key.view().begin(), key.view().end(), t.begin());
    return t;
}

// Where a friend request goes: with the invite's own access key and work
// when the exchange runs on the invite's relay (the one the inviter looks
// at), else with the settings as they stand at this deposit.
RelayTarget request_target(const PreparedInviteRequest& p) {
    return invite_exchange_target(p.relay, p.settings, p.request_locator);
}

// The request as it stands at the relay this preparation uses.
SentRequest at_prepared_relay(const PreparedInviteRequest& p) {
    SentRequest s = p.sent;
    s.relay = p.relay;
    s.settings = p.settings;
    return s;
}

const ConfigEntry* entry_of(const std::vector<ConfigEntry>& entries, std::string_view key) {
    for (const auto& e : entries)
        if (e.key == key) return &e;
    return nullptr;
}

// The settings text may hold the access key.
struct WipedEntries {
    std::vector<ConfigEntry> entries;
    ~WipedEntries() {
        for (auto& e : entries) wipe(e.value);
    }
};

}  // namespace

Result<PreparedInviteRequest> prepare_invite_request(const std::string& relay, const std::string& invite_text,
                                                     const std::string& name) {
    const Identity me = load_identity();
    auto decoded = decode_invite_text(invite_text);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto invite = decode_invite(decoded->invite);
    if (!invite) return fail(malformed_invite_error());

    // The invite is checked before anything is changed: a forged text must not
    // replace the user's relay settings.
    auto request = build_invite_request(*invite, me);
    if (!request) return fail(std::string(kForgedInvite));

    // The settings text lies outside the signed invite bytes: whoever carried
    // the invite may have changed it.
    WipedEntries settings;
    if (decoded->settings) settings.entries = parse_config_text(*decoded->settings);
    if (auto pow = check_outside_pow(settings.entries, "the invite's relay settings"); !pow)
        return std::unexpected(std::move(pow.error()));

    // A name that stands for someone else is refused before anything is
    // saved or sent.
    if (auto ok = check_contact_name(name); !ok)
        return fail(fmt::format("cannot add '{}': {}", name, ok.error().chain()));
    {
        const ContactBook book = load_contacts();
        if (auto it = book.find(name); it != book.end() && it->second.key != invite->identity_public)
            return fail(
                fmt::format("'{}' is already the name of another contact (identity {}) — choose another "
                            "name for this invite, or remove that contact first",
                            name, short_fingerprint(it->second.key)));
    }

    // Which bridge and which clearnet relay Tor uses are the user's own: an
    // invite that names them would route the user's traffic through hosts of
    // its choosing.
    std::vector<std::string> ignored;
    std::erase_if(settings.entries, [&](ConfigEntry& e) {
        if (e.key != "bridge" && e.key != "relayc") return false;
        if (std::find(ignored.begin(), ignored.end(), e.key + "=") == ignored.end()) ignored.push_back(e.key + "=");
        wipe(e.value);
        return true;
    });

    // The invite's relay serves this exchange, since the inviter looks for
    // requests there. A user with no relay of their own also keeps its
    // settings (beside every line they have); one who has a relay keeps it.
    PreparedInviteRequest out;
    if (!ignored.empty())
        out.notes.push_back(
            fmt::format("note: the invite also carried {} settings; they were ignored (your Tor "
                        "settings stay your own)",
                        fmt::join(ignored, " and ")));
    if (const ConfigEntry* invite_relay = entry_of(settings.entries, "relay")) {
        if (!own_relay_configured()) (void)add_user_relay_settings(settings.entries);
        if (relay.empty() || relay == invite_relay->value) {
            out.relay = invite_relay->value;
            out.settings.invite_relay = true;
            if (const ConfigEntry* key = entry_of(settings.entries, "key"))
                out.settings.access_key = relay_key_from_text(key->value);
            if (const ConfigEntry* pow = entry_of(settings.entries, "pow"))
                out.settings.pow_bits = static_cast<std::uint8_t>(*parse_decimal(pow->value, kMaxOutsidePowBits));
        }
    }
    if (out.relay.empty()) out.relay = relay.empty() ? relay_address_setting() : relay;
    if (out.relay.empty()) return fail(std::string(kNoRelayForInvite));

    // The request this identity made with this invite before, if it made
    // one: a retry sends the same secrets, so both sides keep one root.
    SentRequest fresh;
    fresh.invite = std::move(decoded->invite);
    fresh.request = encode_invite_request(*request);
    fresh.root = request->pairwise_root;
    fresh.relay = out.relay;
    fresh.settings = out.settings;
    auto sent = remember_sent_request(me.public_key(), std::move(fresh));
    if (!sent) return fail(std::move(sent.error()));
    out.sent = std::move(*sent);

    out.name = name;
    out.inviter_fingerprint = short_fingerprint(invite->identity_public);
    out.safety_emoji = derive_safety_emoji(out.sent.root);
    const Key32 seal_key = derive_invite_key(invite->invite_secret, kInviteSealLabel);
    out.request_locator = as_token(derive_invite_key(invite->invite_secret, kInviteRequestLocatorLabel));
    auto blob = seal_invite_blob(seal_key, out.sent.request);
    if (!blob) return std::unexpected(std::move(blob.error()));
    out.blob = std::move(*blob);
    return out;
}

namespace {

// The requester's pin, made once the request is on the relay (or accepted
// already), and the record of where it went.
Result<void> pin_inviter(const PreparedInviteRequest& prepared, bool accepted) {
    SentRequest sent = at_prepared_relay(prepared);
    sent.accepted = sent.accepted || accepted;
    // A record that cannot be updated still names the relay of the first try,
    // where the acceptance is then looked for; the pin matters more.
    (void)update_sent_request(sent);
    auto pinned = pin_contact(prepared.name, sent.inviter_key(), sent.root);
    if (!pinned)
        return fail(std::move(pinned.error())
                        .wrap("the friend request is on the relay, but the inviter could not be "
                              "added"));
    if (pinned->kind == PinOutcome::Kind::Changed)
        return fail(
            fmt::format("the friend request is on the relay, but '{}' was meanwhile given to another "
                        "identity ({}), so the inviter was not added",
                        prepared.name, pinned->previous));
    return {};
}

}  // namespace

namespace {

// Looks for the invite's acceptances where the request goes now, and
// deposits the request unless one is there. The answer is what stood before
// the deposit: Waiting means that the request is on the relay now.
Task<Result<RequestAnswer>> deliver_request(const PreparedInviteRequest& p) {
    SentRequest here = at_prepared_relay(p);
    auto answer = co_await look_for_acceptance(here);
    if (!answer || *answer != RequestAnswer::Waiting) co_return answer;
    // Read after the preparation: an access key saved from the invite counts.
    RelayTarget target = request_target(p);
    Bytes blob = p.blob;
    auto deposited = co_await relay_deposit(std::move(target), std::move(blob));
    if (!deposited) co_return fail(std::move(deposited.error()));
    co_return RequestAnswer::Waiting;
}

}  // namespace

Task<Result<void>> send_invite_request(std::string relay, std::string invite_text, std::string name) {
    auto prepared = prepare_invite_request(relay, invite_text, name);
    wipe(invite_text);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    for (const auto& note : prepared->notes) print_out(note + "\n");

    auto answer = co_await deliver_request(*prepared);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (*answer == RequestAnswer::TakenByAnother) co_return fail(std::string(kInviteAlreadyUsed));
    const bool accepted = *answer == RequestAnswer::Accepted;
    // Pinned only now: a request that never reached the relay leaves no root
    // behind that the inviter will never share.
    if (auto pinned = pin_inviter(*prepared, accepted); !pinned) co_return std::unexpected(std::move(pinned.error()));
    const std::string outcome =
        accepted ? fmt::format("✓ '{}' has already accepted your friend request.\n", name)
                 : std::string("✓ friend request sent — they'll add you when they next run 'invite-accept'.\n");
    print_out(
        fmt::format("📌 added contact '{}' ({})\n"
                    "safety number (compare out-of-band to be sure it's really them): {}\n{}",
                    name, prepared->inviter_fingerprint, prepared->safety_emoji, outcome));
    co_return Result<void>{};
}

Task<void> deposit_friend_request(PreparedInviteRequest prepared, FriendRequestRetry retry) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 1; i <= retry.tries; ++i) {
        auto answer = co_await deliver_request(prepared);
        if (answer && *answer == RequestAnswer::TakenByAnother) {
            tor_log("friend-request not sent: the invite was already used for someone else's request");
            co_return;
        }
        if (answer) {
            const bool accepted = *answer == RequestAnswer::Accepted;
            tor_log(accepted ? std::string("friend-request already accepted")
                             : fmt::format("friend-request delivered to relay (try {})", i));
            if (auto pinned = pin_inviter(prepared, accepted); !pinned) tor_log(pinned.error().chain());
            co_return;
        }
        tor_log(fmt::format("friend-request deposit try {}/{} failed: {}", i, retry.tries, answer.error().chain()));
        if (i == retry.tries) co_return;
        timer.expires_after(retry.pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

Task<Result<std::vector<AcceptedRequest>>> accept_friend_requests(std::string relay) {
    const Identity me = load_identity();
    const PendingInviteList pending_list = load_pending_invites();
    const auto access_key = relay_key_setting();
    const auto pow_bits = relay_pow_bits_setting();
    auto at = [&](const RelayToken& token, std::optional<IsolationKey> isolation = std::nullopt) {
        RelayTarget t;
        t.relay = relay;
        t.token = token;
        t.access_key = access_key;
        t.pow_bits = pow_bits;
        t.isolation_key = std::move(isolation);
        return t;
    };

    std::vector<AcceptedRequest> accepted;
    for (const SecretBytes& entry : pending_list) {
        if (entry.size() != kPendingInviteSize) continue;
        auto pending = decode_pending_invite(entry);
        if (!pending) continue;
        const Key32 seal_key = derive_invite_key(pending->invite_secret, kInviteSealLabel);
        const RelayToken request_locator = as_token(
            derive_invite_key(pending->invite_secret, kInviteRequestLocatorLabel));

        auto blobs = co_await relay_peek(at(request_locator));
        if (!blobs) co_return std::unexpected(std::move(blobs.error()));
        for (const Bytes& blob : *blobs) {
            auto plain = open_invite_blob(seal_key, blob);
            if (!plain || plain->size() != kInviteRequestSize) continue;
            auto fields = decode_invite_request(*plain);
            if (!fields) continue;
            auto acceptance = accept_invite_request(*pending, me, *fields);
            if (!acceptance) continue;

            const std::string name = short_fingerprint(acceptance->requester_identity);
            auto pinned = pin_contact(name, acceptance->requester_identity, acceptance->pairwise_root);
            if (!pinned) co_return std::unexpected(std::move(pinned.error()));
            // The name stands for another key: this request cannot be
            // recorded under it, so it is not accepted.
            if (pinned->kind == PinOutcome::Kind::Changed) continue;

            auto sealed = seal_invite_blob(seal_key, acceptance->signature);
            if (!sealed) co_return std::unexpected(std::move(sealed.error()));
            const RelayToken acceptance_locator = as_token(
                derive_invite_key(pending->invite_secret, kInviteAcceptanceLocatorLabel));
            auto deposited = co_await relay_deposit(at(acceptance_locator, acceptance->requester_identity),
                                                    std::move(*sealed));
            if (!deposited) co_return std::unexpected(std::move(deposited.error()));
            accepted.push_back({name, derive_safety_emoji(acceptance->pairwise_root)});

            // Single use: the invite accepts nothing after its first request.
            if (auto retired = retire_pending_invite(entry); !retired)
                co_return std::unexpected(std::move(retired.error()));
            break;
        }
    }
    co_return accepted;
}

Task<Result<void>> check_contact_accepted(std::string name, PublicKey key, Key32 root) {
    auto unanswered = unanswered_request(key, root);
    if (!unanswered) co_return Result<void>{};
    auto answer = co_await look_for_acceptance(*unanswered);
    if (!answer)
        co_return fail(std::move(answer.error())
                           .wrap(fmt::format("could not ask the relay whether '{}' has accepted your friend request; "
                                             "nothing was sent",
                                             name)));
    switch (*answer) {
        case RequestAnswer::Accepted:
            unanswered->accepted = true;
            // Unsaved, the next send asks the relay again.
            (void)update_sent_request(*unanswered);
            co_return Result<void>{};
        case RequestAnswer::Waiting:
            co_return fail(
                fmt::format("'{}' has not accepted your friend request yet, so they could not read this "
                            "message; nothing was sent. Send it once they have accepted it (with "
                            "'invite-accept').",
                            name));
        case RequestAnswer::TakenByAnother:
            break;
    }
    co_return fail(
        fmt::format("'{}' accepted someone else's friend request made with the invite you used, so "
                    "yours will not be accepted and they could not read this message; nothing was sent. "
                    "Ask them for a new invite.",
                    name));
}

}  // namespace wendlar
