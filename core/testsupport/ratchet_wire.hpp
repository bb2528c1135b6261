// A ratchet message in its transport form (header, then ciphertext), the
// form that decode_ratchet_message reads, for tests and fuzz targets that
// hand messages around as bytes. The program itself writes the header and
// the ciphertext straight into its chat frame.
#pragma once

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/ratchet.hpp"

namespace wendlar::test {

inline Bytes encode_ratchet_message(const RatchetMessage& message) {
    return concat({encode_ratchet_header(message), message.ciphertext});
}

}  // namespace wendlar::test
