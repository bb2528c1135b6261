#include "relay_client/passphrase_mailbox.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/relay_wire.hpp"
#include "relay_client/relay_client.hpp"
#include "settings/settings.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

namespace {

RelayTarget mailbox_target(const MailboxRelay& box, std::uint64_t epoch) {
    RelayTarget target;
    target.relay = box.relay;
    target.token = derive_mailbox_locator(box.queue_secret, epoch);
    target.access_key = box.access_key;
    target.pow_bits = box.pow_bits;
    return target;  // no isolation key: the mailbox belongs to no contact
}

}  // namespace

MailboxRelay mailbox_relay(const std::string& relay, const std::string& passphrase) {
    MailboxRelay box;
    box.relay = relay;
    box.queue_secret = derive_queue_secret(as_bytes(passphrase));
    box.access_key = relay_key_setting();
    box.pow_bits = relay_pow_bits_setting();
    return box;
}

Result<Bytes> seal_mailbox_message(const Key32& box_key, std::string_view message) {
    const auto nonce = try_random_array<kMailboxNonceSize>();
    if (!nonce) return fail(nonce.error());
    return concat({*nonce, seal_aead(box_key, *nonce, as_bytes(kMailboxAssociatedData), as_bytes(message))});
}

std::optional<Bytes> open_mailbox_blob(const Key32& box_key, ByteView blob) {
    ByteReader r(blob);
    auto nonce = r.array<kMailboxNonceSize>();
    if (!nonce) return std::nullopt;
    return open_aead(box_key, *nonce, as_bytes(kMailboxAssociatedData), r.rest());
}

Task<Result<void>> mailbox_send(std::string message, MailboxRelay to, std::uint64_t now, LineSink& out) {
    const Key32 box_key = derive_box_key(to.queue_secret);
    RelayTarget target = mailbox_target(to, now / kMailboxEpochSecs);
    const RelayToken token = target.token;
    auto sealed = seal_mailbox_message(box_key, message);
    if (!sealed) co_return fail(std::move(sealed.error()));
    Bytes blob = std::move(*sealed);
    if (to.pow_bits >= kPowNoticeBits) out.write(fmt::format("computing proof of work ({} bits)…\n", to.pow_bits));
    const RelayExchangeOptions options;
    auto deposited = co_await relay_deposit(std::move(target), std::move(blob), options);
    if (!deposited) co_return fail(std::move(deposited.error()));
    out.write(
        fmt::format("✓ deposited a sealed message under token {}… — the relay cannot read it.\n"
                    "  your peer pulls it with:  recv {} <same passphrase>\n",
                    token_prefix(token), to.relay));
    co_return Result<void>{};
}

Task<Result<void>> mailbox_recv(MailboxRelay from, std::uint64_t now, LineSink& out) {
    const Key32 box_key = derive_box_key(from.queue_secret);
    const std::uint64_t current = now / kMailboxEpochSecs;
    std::uint64_t opened = 0;
    std::vector<std::uint64_t> epochs{current};
    if (current > 0) epochs.push_back(current - 1);
    for (const std::uint64_t epoch : epochs) {
        RelayTarget target = mailbox_target(from, epoch);
        const RelayExchangeOptions options;
        auto blobs = co_await relay_pull(std::move(target), options);
        if (!blobs) co_return fail(std::move(blobs.error()));
        for (const Bytes& blob : *blobs) {
            if (blob.size() < kMailboxNonceSize) continue;
            auto message = open_mailbox_blob(box_key, blob);
            if (!message) {
                out.write("[a blob failed to decrypt — wrong passphrase?]\n");
                continue;
            }
            // Whoever knows the passphrase wrote it: shown, never obeyed.
            const SecretBytes text(std::move(*message));
            out.write("📬 " + escape_controls(decode_utf8_lossy(text.view())) + "\n");
            ++opened;
        }
    }
    if (opened >= 1)
        out.write(fmt::format("--- {} message(s) pulled and burned from the relay ---\n", opened));
    else
        out.write("(no messages waiting for this queue)\n");
    co_return Result<void>{};
}

}  // namespace wendlar
