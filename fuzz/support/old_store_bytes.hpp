// Files of the relay's earlier store format, for the import target's seeds.
#pragma once

#include <zlib.h>

#include <optional>
#include <string_view>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar::fuzz {

struct OldBlob {
    RelayToken token{};
    std::uint64_t time = 0;
    std::string_view blob;
};

// count | records | optionally the mark "WLRYSNP1" | journal id | offset.
inline Bytes old_snapshot(std::initializer_list<OldBlob> blobs, std::optional<ByteArray<16>> journal_id = {},
                          std::uint64_t offset = 48) {
    ByteWriter w;
    w.u32(static_cast<std::uint32_t>(blobs.size()));
    for (const auto& b : blobs)
        w.bytes(b.token).u64(b.time).u32(static_cast<std::uint32_t>(b.blob.size())).text(b.blob);
    if (journal_id) w.text("WLRYSNP1").bytes(*journal_id).u64(offset);
    return std::move(w).take();
}

// A journal's header: "WLRYJNL1" | id | base id (zeros) | base offset (0).
inline void old_journal_header(ByteWriter& w, const ByteArray<16>& id) {
    w.text("WLRYJNL1").bytes(id).bytes(ByteArray<16>{}).u64(0);
}

// One record: length | CRC-32 | body.
inline void old_journal_record(ByteWriter& w, ByteView body) {
    w.u32(static_cast<std::uint32_t>(body.size()));
    w.u32(static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), body.data(), static_cast<uInt>(body.size()))));
    w.bytes(body);
}

}  // namespace wendlar::fuzz
