// The legacy message log, which nothing writes any more: the input as a
// sealed file, and as the plaintext of one. A log that opens holds exactly
// the records of its plaintext, which written out again give the same bytes.
#include "fixtures.hpp"
#include "fuzz.hpp"
#include "wendlar/core/keystore.hpp"
#include "wendlar/core/utf8.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    (void)open_message_log(storage_key(), input);

    const auto log = open_message_log(storage_key(), seal_at_rest(storage_key(), kMessageLogAtRestLabel, input));
    if (!log) return 0;
    ByteWriter w;
    for (const MessageLogRecord& m : *log) {
        FUZZ_CHECK(m.kind <= 1 && is_valid_utf8(as_bytes(m.text)));
        w.u8(m.kind).u64(m.time).u32(static_cast<std::uint32_t>(m.text.size())).text(m.text);
    }
    FUZZ_CHECK(w.view() == Bytes(input.begin(), input.end()));
    return 0;
}
