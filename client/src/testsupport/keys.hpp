// Identity keys and pairwise roots made of one repeated byte, for the tests
// that only need them told apart.
#pragma once

#include <cstdint>

#include "wendlar/core/identity.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar::test {

inline PublicKey key_of(std::uint8_t b) {
    PublicKey k{};
    k.fill(b);
    return k;
}

inline Key32 root_of(std::uint8_t b) {
    Key32 r;
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = b;
    return r;
}

}  // namespace wendlar::test
