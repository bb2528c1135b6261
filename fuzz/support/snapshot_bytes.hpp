// The bytes write_relay_snapshot writes of a store, without a mark: what the
// snapshot target compares against and what the seed generator keeps.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <optional>

#include "fuzz.hpp"
#include "relay_server/relay_snapshot.hpp"

namespace wendlar::fuzz {

inline Bytes snapshot_bytes(const RelayStore& store) {
    const int fd = ::memfd_create("snapshot", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write_relay_snapshot(fd, store, std::nullopt).has_value());
    const off_t size = ::lseek(fd, 0, SEEK_END);
    FUZZ_CHECK(size >= 0);
    Bytes out(static_cast<std::size_t>(size));
    FUZZ_CHECK(::pread(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
    ::close(fd);
    return out;
}

}  // namespace wendlar::fuzz
