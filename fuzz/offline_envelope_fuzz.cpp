// An offline envelope pulled from the relay, opened on Bob's fixed channel
// (envelope 2 of Alice's opened, 0 and 1 skipped, Bob's two prekeys held).
// An envelope that does not open leaves the channel exactly as it was; one
// that opens gives one of Alice's plaintexts, moves the channel only forward and does
// not open twice.
#include <algorithm>

#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const OfflineFixture& f = offline();
    OfflineChannel channel = f.receiver;
    const auto plain = open_async_message(channel, input);
    if (!plain) {
        FUZZ_CHECK(channel == f.receiver);
        if (input.size() < kMinEnvelopeSize || input.size() > kMaxEnvelopeSize)
            FUZZ_CHECK(plain.error() == AsyncReceiveError::BadEnvelope);
        return 0;
    }
    // (The envelope that used a prekey is drawn anew in every process, so
    // only its plaintext is known.)
    FUZZ_CHECK(std::find(f.plaintexts.begin(), f.plaintexts.end(), as_text(*plain)) != f.plaintexts.end());
    FUZZ_CHECK(channel.recv_counter >= f.receiver.recv_counter);
    FUZZ_CHECK(channel.send_chain_key == f.receiver.send_chain_key && channel.outbox == f.receiver.outbox);

    const OfflineChannel after = channel;
    FUZZ_CHECK(!open_async_message(channel, input));
    FUZZ_CHECK(channel == after);
    return 0;
}
