// A ratchet message from the wire, against Bob's fixed state (keys of
// Alice's messages 0 to 4 and 6 stored, 8 next). A message decodes when it
// has its 40-byte header and then re-encodes to the same bytes; a message
// that does not decrypt leaves the state exactly as it was; one that does is
// one of Alice's and cannot be decrypted twice.
#include <algorithm>

#include "core_testsupport/ratchet_wire.hpp"
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const auto message = decode_ratchet_message(input);
    FUZZ_CHECK(message.has_value() == (input.size() >= kRatchetHeaderSize));
    if (!message) return 0;
    FUZZ_CHECK(test::encode_ratchet_message(*message) == Bytes(input.begin(), input.end()));

    const RatchetFixture& f = ratchet();
    RatchetState state = f.receiver;
    const auto plain = decrypt_ratchet_message(state, *message, as_bytes(kRatchetAd));
    if (!plain) {
        FUZZ_CHECK(state == f.receiver);
        return 0;
    }
    const auto sent = std::find(f.messages.begin(), f.messages.end(), Bytes(input.begin(), input.end()));
    FUZZ_CHECK(sent != f.messages.end());
    FUZZ_CHECK(as_text(*plain) == f.plaintexts[static_cast<std::size_t>(sent - f.messages.begin())]);

    const RatchetState after = state;
    FUZZ_CHECK(!decrypt_ratchet_message(state, *message, as_bytes(kRatchetAd)));
    FUZZ_CHECK(state == after);
    return 0;
}
