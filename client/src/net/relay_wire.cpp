/*
 * Converts relay requests and pull counts to and from bytes. The writer and the parser each spell
 * out the field order, so a change to one needs the same change in the other.
 */
#include "net/relay_wire.hpp"

#include <chrono>

namespace wendlar {

void write_relay_header(ByteWriter& out, const RelayRequest& request) {
    out.bytes(request.token).u64(request.time).u64(request.random).u64(request.nonce).bytes(request.capability);
}

std::optional<RelayRequest> parse_relay_header(ByteView payload) {
    if (payload.size() < RELAY_HEADER_LEN) return std::nullopt;
    ByteReader r(payload.first(RELAY_HEADER_LEN));
    RelayRequest request;
    // The length check covers 32 + 8 + 8 + 8 + 32 = 88 bytes, so no read here can come up empty.
    request.token = *r.array<32>();
    request.time = *r.u64();
    request.random = *r.u64();
    request.nonce = *r.u64();
    request.capability = *r.array<32>();
    return request;
}

Bytes pull_count_body(std::uint32_t most) {
    ByteWriter w(kPullCountBodySize);
    w.u32(most);
    return std::move(w).take();
}

std::optional<std::uint64_t> parse_pull_count_body(ByteView body) {
    // An empty body differs from four zero bytes, which give a count of 0.
    if (body.empty()) return kPullAllThatFits;
    if (body.size() != kPullCountBodySize) return std::nullopt;
    return load_u32_be(body.data());
}

std::string token_prefix(const RelayToken& token) { return to_hex(ByteView(token).first(4)); }

std::uint64_t relay_unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A negative count cast to unsigned would become a huge time.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace wendlar
