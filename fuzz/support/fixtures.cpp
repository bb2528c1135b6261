/*
 * Builds the keys, messages and half-used states that the fuzz targets start from, with secrets
 * derived from text labels so that related fixtures fit together. Each accessor builds its value
 * once, on the first call, in a function-local static and then hands out a const reference;
 * responder_keys() instead returns a fresh copy. Fixtures call one another while being built, as
 * offline() does with prekeys(), so these calls must not form a cycle. Alice starts the handshake,
 * sends the messages and requests the invite, while bob responds, receives and issues. The labels
 * tie the parts together: prekeys() and offline() both use "pairwise root", and changing it in one
 * place would separate them.
 */
#include "fixtures.hpp"

#include "core_testsupport/ratchet_wire.hpp"
#include "fuzz.hpp"
#include "wendlar/core/pqkem.hpp"

namespace wendlar::fuzz {

namespace {

Bytes to_vector(ByteView v) { return Bytes(v.begin(), v.end()); }

// The hello is the X25519 public key followed by the ML-KEM public key. std::copy checks no
// bounds, so k.hello must have room for exactly these two. Moving the secret out of kem leaves its
// public key usable on the next line.
HandshakeKeys build_responder_keys() {
    HandshakeKeys k;
    k.x25519_secret = fixed_key("handshake/x25519");
    MlKemKeyPair kem = mlkem_keygen(fixed_secret<kMlKemSeedSize>("handshake/mlkem"));
    k.mlkem_secret = std::move(kem.secret_key);
    k.mlkem_public = kem.public_key;
    const Bytes hello = concat({x25519_public(k.x25519_secret), k.mlkem_public});
    std::copy(hello.begin(), hello.end(), k.hello.begin());
    return k;
}

const HandshakeKeys& master_responder_keys() {
    static const HandshakeKeys keys = build_responder_keys();
    return keys;
}

}  // namespace

const Identity& alice() {
    static const Identity id = Identity::from_seed(fixed_secret<kIdentitySeedSize>("identity/alice"));
    return id;
}

const Identity& bob() {
    static const Identity id = Identity::from_seed(fixed_secret<kIdentitySeedSize>("identity/bob"));
    return id;
}

const Key32& storage_key() {
    static const Key32 key = fixed_key("storage key");
    return key;
}

// Copies member by member from the shared master, so a caller may use up or change its keys
// without affecting later callers or handshake(), which reads the same master.
HandshakeKeys responder_keys() {
    const HandshakeKeys& m = master_responder_keys();
    HandshakeKeys k;
    k.x25519_secret = m.x25519_secret;
    k.mlkem_secret = m.mlkem_secret;
    k.mlkem_public = m.mlkem_public;
    k.hello = m.hello;
    return k;
}

// Plays alice's side by hand with a fixed ephemeral key and a fixed encapsulation seed, then adds
// bob's answer, so that the hello, auth, confirm and session key all belong to one run.
const HandshakeFixture& handshake() {
    static const HandshakeFixture f = [] {
        const HandshakeKeys& keys = master_responder_keys();
        // A view into the static master keys, so it stays valid; it covers the X25519 part at the
        // front of the hello.
        const ByteView responder_x25519 = ByteView(keys.hello).first(kX25519KeySize);
        const Key32 ephemeral = fixed_key("handshake/ephemeral");
        const auto ephemeral_public = x25519_public(ephemeral);
        const auto kem = mlkem_encapsulate(keys.mlkem_public, fixed_secret<kMlKemEncapsSeedSize>("handshake/m"));
        FUZZ_CHECK(kem);
        // Both signatures and the session key depend on this transcript, so it can be built only
        // once the ciphertext exists, and its inputs must keep this order to match the other side.
        const Transcript transcript = build_handshake_transcript(responder_x25519, ephemeral_public, keys.mlkem_public,
                                                                 kem->ciphertext);

        HandshakeFixture out;
        out.hello = to_vector(keys.hello);
        out.session_key = derive_hybrid_session_key(*derive_x25519_shared(ephemeral, responder_x25519),
                                                    kem->shared_secret, transcript);
        HandshakeAuth& auth = out.initiator.auth;
        auth.signature = alice().sign(handshake_signed_message(HandshakeRole::Initiator, transcript));
        auth.ciphertext = kem->ciphertext;
        auth.ephemeral_public = ephemeral_public;
        auth.identity_public = alice().public_key();
        out.initiator.session_key = out.session_key;
        out.initiator.transcript = transcript;
        out.auth = encode_handshake_auth(auth);
        // Bob's public key comes first and then his signature over the same transcript. The
        // Responder role makes the signed message differ from alice's, so neither signature can
        // stand in for the other.
        out.confirm = concat(
            {bob().public_key(), bob().sign(handshake_signed_message(HandshakeRole::Responder, transcript))});
        return out;
    }();
    return f;
}

const RatchetFixture& ratchet() {
    static const RatchetFixture f = [] {
        const Key32 root = fixed_key("ratchet/root");
        const Key32 bob_secret = fixed_key("ratchet/bob");
        const auto bob_public = x25519_public(bob_secret);

        // What init_ratchet does, with a fixed ratchet key instead of a drawn one.
        RatchetState sender;
        sender.own_secret = fixed_key("ratchet/alice");
        sender.own_public = x25519_public(sender.own_secret);
        Secret<64> okm;
        hkdf_sha256(root.view(), derive_x25519_shared(sender.own_secret, bob_public)->view(),
                    as_bytes(kRatchetRootInfo), okm.span());
        // The 64 bytes of output are split in half: the first 32 become the new root and the last
        // 32 the sending chain. The receiver starts from the old root and bob's secret and has to
        // arrive at the same values.
        sender.root = Key32::from_view(okm.view().first(32));
        sender.send_chain = Key32::from_view(okm.view().subspan(32));
        sender.remote_public = bob_public;

        RatchetFixture out;
        out.receiver = init_responder_ratchet(root, bob_secret);
        // Each encryption advances the sender, so the messages must be made in this order; index i
        // in plaintexts belongs to index i in messages.
        for (int i = 0; i < 10; ++i) {
            out.plaintexts.push_back("message " + std::to_string(i));
            out.messages.push_back(test::encode_ratchet_message(
                encrypt_ratchet_message(sender, as_bytes(out.plaintexts.back()), as_bytes(kRatchetAd))));
        }
        // Opening 5 and then 7 leaves 0 to 4 and 6 behind as late messages and makes 8 the next in
        // order. The decryption runs inside the check and changes the receiver, so FUZZ_CHECK must
        // evaluate its argument in every build.
        for (int i : {5, 7}) {
            const auto m = decode_ratchet_message(out.messages[i]);
            FUZZ_CHECK(m && decrypt_ratchet_message(out.receiver, *m, as_bytes(kRatchetAd)));
        }
        return out;
    }();
    return f;
}

// Secrets, publics and headers are parallel lists: entry k of each shares one id, and header k is
// encapsulated to the ML-KEM key of prekey k.
const PrekeyFixture& prekeys() {
    static const PrekeyFixture f = [] {
        PrekeyFixture out;
        out.seal_key = derive_prekey_seal_key(fixed_key("pairwise root"), bob().public_key());
        for (int k = 0; k < 2; ++k) {
            // Gives each prekey its own labels, such as "prekey/0/id" and "prekey/1/id"; with a
            // shared label both would get the same id and keys.
            const std::string tag = "prekey/" + std::to_string(k) + "/";
            PrekeySecret s;
            s.id = fixed_bytes<kPrekeyIdSize>(tag + "id");
            s.expiry = kPrekeyExpiry;
            s.x25519_secret = fixed_key(tag + "x25519");
            MlKemKeyPair kem = mlkem_keygen(fixed_secret<kMlKemSeedSize>(tag + "mlkem"));
            s.mlkem_secret = std::move(kem.secret_key);

            PublicPrekey p;
            p.id = s.id;
            p.x25519_public = x25519_public(s.x25519_secret);
            p.mlkem_public = to_vector(kem.public_key);
            p.expiry = s.expiry;
            // Signed last, because the message is made from the fields of p set above; a field
            // changed after this would no longer match the signature.
            p.signature = bob().sign(prekey_signing_message(p));

            PrekeyHeader h;
            h.id = s.id;
            h.ephemeral_public = x25519_public(fixed_key(tag + "ephemeral"));
            const auto enc = mlkem_encapsulate(kem.public_key, fixed_secret<kMlKemEncapsSeedSize>(tag + "m"));
            FUZZ_CHECK(enc);
            h.mlkem_ciphertext = enc->ciphertext;

            // s is moved from here, so its id and expiry had to be copied into p and h before.
            out.secrets.push_back(std::move(s));
            out.publics.push_back(std::move(p));
            out.headers.push_back(h);
        }
        return out;
    }();
    return f;
}

const OfflineFixture& offline() {
    static const OfflineFixture f = [] {
        OfflineFixture out;
        out.root = fixed_key("pairwise root");
        OfflineChannel sender = new_offline_channel(out.root, alice().public_key(), bob().public_key());
        out.receiver = new_offline_channel(out.root, bob().public_key(), alice().public_key());
        // The receiver gets copies of both secrets, filed by id, so it can open an envelope sealed
        // to either prekey.
        for (const PrekeySecret& s : prekeys().secrets) out.receiver.prekeys.emplace(s.id, s);
        for (int i = 0; i < 6; ++i) {
            out.plaintexts.push_back("offline " + std::to_string(i));
            // Only message 3 is sealed with a prekey, the first one; the other five pass null and
            // use the channel alone.
            const auto e = seal_async_message(sender, as_bytes(out.plaintexts.back()),
                                              i == 3 ? &prekeys().publics[0] : nullptr);
            FUZZ_CHECK(e);
            out.envelopes.push_back(*e);
        }
        // Opening 2 first leaves 0 and 1 as late envelopes and 3, the one with the prekey, as the
        // next in order. That prekey is therefore still unused in the fixture.
        FUZZ_CHECK(open_async_message(out.receiver, out.envelopes[2]));
        return out;
    }();
    return f;
}

const InviteFixture& invite() {
    static const InviteFixture f = [] {
        InviteFixture out;
        PendingInvite& pending = out.invite.pending;
        Invite& inv = out.invite.invite;
        pending.x25519_secret = fixed_key("invite/x25519");
        MlKemKeyPair kem = mlkem_keygen(fixed_secret<kMlKemSeedSize>("invite/mlkem"));
        pending.mlkem_secret = std::move(kem.secret_key);
        pending.mlkem_public = kem.public_key;
        pending.invite_secret = fixed_key("invite/secret");
        inv.identity_public = bob().public_key();
        inv.x25519_public = x25519_public(pending.x25519_secret);
        inv.mlkem_public = kem.public_key;
        inv.invite_secret = pending.invite_secret;
        // The label and bob's three public keys are signed in this order, so the keys have to be
        // in place first. The invite secret is not among the signed bytes.
        inv.signature = bob().sign(
            concat({as_bytes(kInviteSignatureLabel), inv.identity_public, inv.x25519_public, inv.mlkem_public}));

        const Key32 ephemeral = fixed_key("invite/ephemeral");
        InviteRequest request;
        request.ephemeral_public = x25519_public(ephemeral);
        request.requester_identity = alice().public_key();
        const auto enc = mlkem_encapsulate(kem.public_key, fixed_secret<kMlKemEncapsSeedSize>("invite/m"));
        FUZZ_CHECK(enc);
        request.ciphertext = enc->ciphertext;
        // Needs both identities and the ciphertext, so it follows the encapsulation; the signature
        // and the pairwise root are then made from it.
        request.transcript = build_invite_transcript(inv.identity_public, request.requester_identity, inv.x25519_public,
                                                     request.ephemeral_public, inv.mlkem_public, request.ciphertext);
        request.signature = alice().sign(invite_signed_message(InviteRole::Request, request.transcript));
        out.request = to_vector(encode_invite_request(request));
        out.pairwise_root = derive_pairwise_root(derive_hybrid_session_key(
            *derive_x25519_shared(ephemeral, inv.x25519_public), enc->shared_secret, request.transcript));
        return out;
    }();
    return f;
}

const DirectoryFixture& directory() {
    static const DirectoryFixture f = [] {
        DirectoryFixture out;
        out.secret = fixed_key("directory secret");
        out.entries = {{DirectoryEntryKind::Onion, "exampleonionaddressforfuzzingxxxxxxxxxxxxxxxxxxxxxxxxxx.onion"},
                       {DirectoryEntryKind::Direct, "203.0.113.7:9999"}};
        // Bob signs and seals one onion and one direct address for a span of 86,400 from kNow, so
        // the record is current at the fixture clock.
        const auto sealed = seal_directory_record(out.secret, bob(), kNow, kNow + 86'400, out.entries, kDirectoryHour);
        FUZZ_CHECK(sealed);
        out.sealed = sealed->sealed;
        return out;
    }();
    return f;
}

}  // namespace wendlar::fuzz
