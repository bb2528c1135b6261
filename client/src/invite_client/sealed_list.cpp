/*
 * Turns a list of secret byte strings into one sealed profile file and back. Reading opens the
 * file, splits it into entries and reports trouble through the damaged flag instead of an error.
 * Writing replaces the file without looking at the old one, so a caller that saw the flag first
 * moves that file away with keep_list_aside. No lock is taken here: callers that read, change and
 * write must hold their own.
 */
#include "invite_client/sealed_list.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

Bytes encode_sealed_entries(const SealedEntries& entries) {
    ByteWriter w;
    for (const auto& entry : entries) w.u32(static_cast<std::uint32_t>(entry.size())).bytes(entry);
    return std::move(w).take();
}

ParsedSealedEntries parse_sealed_entries(ByteView plaintext) {
    ParsedSealedEntries out;
    ByteReader r(plaintext);
    // Fewer than four bytes cannot hold a length, so the read below has a value; one to three
    // stray bytes end the loop and leave complete false.
    while (r.remaining() >= 4) {
        const std::uint32_t n = *r.u32();
        auto entry = r.bytes(n);
        if (!entry) {
            out.complete = false;
            return out;
        }
        out.entries.emplace_back(*entry);
    }
    out.complete = r.at_end();
    return out;
}

StoredList read_sealed_list(const std::string& path, std::string_view label, bool also_direct) {
    StoredList out;
    auto file = read_file(path);
    if (!file) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as damaged, as does a
        // path whose status cannot be found out.
        out.damaged = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
        return out;
    }
    const Key32& key = storage_key();
    auto plain = open_at_rest(key, label, *file);
    if (!plain && also_direct) {
        static const Nonce zero{};
        plain = open_aead(key, zero, as_bytes(label), *file);
    }
    if (!plain) {
        out.damaged = true;
        return out;
    }
    SecretBytes held(std::move(*plain));
    auto parsed = parse_sealed_entries(held);
    out.entries = std::move(parsed.entries);
    out.damaged = !parsed.complete;
    return out;
}

Result<void> write_sealed_list(const std::string& path, std::string_view label, const SealedEntries& entries) {
    SecretBytes plain(encode_sealed_entries(entries));
    return write_atomic(path, seal_at_rest(storage_key(), label, plain), 0600);
}

Result<void> keep_list_aside(const std::string& path, std::string_view what) {
    const auto now = static_cast<long long>(std::time(nullptr));
    std::string aside = fmt::format("{}.unreadable-{}", path, now);
    // Never over an earlier copy kept aside.
    int rc = 0;
    // Tries the plain name first, then the suffixes -1 to -99, a hundred names at most; an errno
    // other than EEXIST ends the loop at once.
    for (int n = 1; (rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE)) != 0 &&
                    errno == EEXIST && n < 100;
         ++n)
        aside = fmt::format("{}.unreadable-{}-{}", path, now, n);
    if (rc != 0)
        return fail(Error::last_os().wrap(
            fmt::format("{} {} cannot be read and could not be kept aside as {}", what, path, aside)));
    std::fflush(stdout);
    std::fprintf(stderr, "warning: %.*s %s could not be read; it was kept as %s\n", static_cast<int>(what.size()),
                 what.data(), path.c_str(), aside.c_str());
    std::fflush(stderr);
    return {};
}

}  // namespace wendlar
