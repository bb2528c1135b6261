/*
 * Checks a log in one pass and returns a reason, or nothing when no data would be lost. The
 * checksum is a chain: it starts in the header and each frame continues the sum of the one before,
 * so the first mismatch ends what can be verified. Past that point only the salts are compared, to
 * see whether frames of the header's generation remain.
 */
#include "base/sqlite_wal.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace wendlar {

namespace {

constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit: checksums in big-endian words
constexpr std::uint32_t kWalVersion = 3007000;
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kWalFrameHeaderSize = 24;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The log's running checksum over `n` bytes (a multiple of 8), continuing
// from `sum`.
void wal_checksum(const std::uint8_t* p, std::size_t n, bool big_endian, std::uint32_t sum[2]) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint32_t x0 = big_endian ? be32(p + i) : le32(p + i);
        const std::uint32_t x1 = big_endian ? be32(p + i + 4) : le32(p + i + 4);
        // The second sum uses the first one just updated, and wraparound is intended. From {0, 0},
        // the words 1 and 2 give {1, 3}.
        sum[0] += x0 + sum[1];
        sum[1] += x1 + sum[0];
    }
}

}  // namespace

std::optional<std::string> sqlite_wal_damage(ByteView wal) {
    if (wal.size() < kWalHeaderSize) return std::nullopt;  // no frame was ever written
    const std::uint8_t* h = wal.data();
    const std::uint32_t magic = be32(h);
    if ((magic & ~1u) != kWalMagic || be32(h + 4) != kWalVersion) return "its header is not a log header";
    const bool big_endian = (magic & 1u) != 0;
    std::uint32_t sum[2] = {0, 0};
    wal_checksum(h, 24, big_endian, sum);
    if (sum[0] != be32(h + 24) || sum[1] != be32(h + 28)) return "its header does not match its checksum";
    // 65536 does not fit the 16 bits that SQLite keeps for page sizes elsewhere, and is stored
    // here as 1 in some logs.
    const std::uint32_t page_size = be32(h + 8) == 1 ? 65536 : be32(h + 8);
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return "its page size is invalid";

    const std::size_t frame_size = kWalFrameHeaderSize + page_size;
    // The division leaves out a partial frame at the end: with 4096-byte pages a frame takes 4120
    // bytes, so 8340 bytes after the header count as 2 frames.
    const std::size_t frames = (wal.size() - kWalHeaderSize) / frame_size;
    const auto salts_match = [&](const std::uint8_t* f) { return std::memcmp(f + 8, h + 16, 8) == 0; };
    std::size_t i = 0;
    for (; i < frames; ++i) {
        const std::uint8_t* f = h + kWalHeaderSize + i * frame_size;
        if (!salts_match(f)) break;
        // Only the first 8 bytes of the frame header are summed; the salts and the stored checksum
        // are left out.
        wal_checksum(f, 8, big_endian, sum);
        wal_checksum(f + kWalFrameHeaderSize, page_size, big_endian, sum);
        if (sum[0] != be32(f + 16) || sum[1] != be32(f + 20)) break;
    }
    // Starts after the broken frame, so a break in the last one reports nothing. With 5 frames and
    // i = 2, frames 4 and 5 are searched and the message names frame 3.
    for (std::size_t j = i + 1; j < frames; ++j)
        if (salts_match(h + kWalHeaderSize + j * frame_size))
            return fmt::format("frame {} of {} does not match its checksum", i + 1, frames);
    return std::nullopt;
}

}  // namespace wendlar
