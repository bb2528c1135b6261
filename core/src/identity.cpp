#include "wendlar/core/identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

void ensure_sodium() {
    static const int ok = sodium_init();
    if (ok < 0) throw Fatal("libsodium could not be initialised");
}

template <class F>
auto retry_eintr(F f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

Bytes migration_message(const PublicKey& old_public, const PublicKey& new_public) {
    ByteWriter w(kMigrationMessageSize);
    w.text(kMigrationMessageLabel).bytes(old_public).bytes(new_public);
    return std::move(w).take();
}

}  // namespace

Identity Identity::from_seed(const Secret<kIdentitySeedSize>& seed) {
    ensure_sodium();
    Identity id;
    // libsodium expands the seed (SHA-512, clamping) and wipes its temporaries;
    // the secret key it returns is seed || public key.
    crypto_sign_ed25519_seed_keypair(id.public_key_.data(), id.signing_key_.data(), seed.data());
    return id;
}

Signature Identity::sign(ByteView message) const {
    Signature sig;
    if (crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), signing_key_.data()) != 0)
        throw Fatal("signature operation failed");
    return sig;
}

Identity generate_identity() {
    const auto seed = random_secret<kIdentitySeedSize>();
    return Identity::from_seed(seed);
}

Bytes seal_identity(const Identity& identity, const Key32& storage_key) {
    return seal_at_rest(storage_key, kIdentityAtRestLabel, identity.seed());
}

std::optional<Identity> open_identity(const Key32& storage_key, ByteView file) {
    auto plain = open_at_rest(storage_key, kIdentityAtRestLabel, file);
    if (!plain) return std::nullopt;
    SecretBytes plaintext(std::move(*plain));
    if (plaintext.size() != kIdentitySeedSize) return std::nullopt;
    const auto seed = Secret<kIdentitySeedSize>::from_view(plaintext);
    return Identity::from_seed(seed);
}

bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature) {
    if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    ensure_sodium();
    // libsodium's verifier is the strict form: it refuses S >= L, a small-order
    // R, a non-canonical or small-order public key, and compares the
    // recomputed R byte for byte (the table test in identity_test.cpp holds it
    // to that).
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                               public_key.data()) == 0;
}

MigrationStatement sign_migration(const Identity& old_identity, const Identity& new_identity) {
    MigrationStatement st;
    st.old_public = old_identity.public_key();
    st.new_public = new_identity.public_key();
    const Bytes msg = migration_message(st.old_public, st.new_public);
    st.old_signature = old_identity.sign(msg);
    st.new_signature = new_identity.sign(msg);
    return st;
}

std::optional<PublicKey> verify_migration(const MigrationStatement& statement, ByteView pinned_key) {
    if (pinned_key.size() != kPublicKeySize || !equal_ct(statement.old_public, pinned_key)) return std::nullopt;
    const Bytes msg = migration_message(statement.old_public, statement.new_public);
    if (!verify_ed25519(statement.old_public, msg, statement.old_signature)) return std::nullopt;
    if (!verify_ed25519(statement.new_public, msg, statement.new_signature)) return std::nullopt;
    return statement.new_public;
}

Bytes encode_migration(const MigrationStatement& statement) {
    ByteWriter w(kMigrationStatementSize);
    w.bytes(statement.old_public).bytes(statement.new_public).bytes(statement.old_signature).bytes(
        statement.new_signature);
    return std::move(w).take();
}

std::optional<MigrationStatement> decode_migration(ByteView bytes) {
    ByteReader r(bytes);
    MigrationStatement st;
    if (!r.read_into(std::span(st.old_public)) || !r.read_into(std::span(st.new_public)) ||
        !r.read_into(std::span(st.old_signature)) || !r.read_into(std::span(st.new_signature)) || !r.at_end())
        return std::nullopt;
    return st;
}

Key32 derive_migration_key(const Key32& key, MigrationLabel label, std::span<const std::uint8_t, 32> value) {
    const std::string_view text = label == MigrationLabel::Locator ? kMigrationLocatorLabel : kMigrationSealKeyLabel;
    auto mac = hmac_sha256(key.view(), {as_bytes(text), ByteView(value)});
    Key32 out(mac);
    wipe(mac);
    return out;
}

// ---- Device key -------------------------------------------------------------

namespace {

// The file's content when it holds exactly kDeviceKeySize bytes; absent when
// nothing is at `path`. Anything else there is Fatal.
std::optional<Key32> read_device_key(const std::string& path) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        const int code = errno;
        const Error e = Error::os(code);
        struct stat st {};
        if (code == ENOENT && ::lstat(path.c_str(), &st) != 0) return std::nullopt;
        if (code == ENOENT)
            throw Fatal(fmt::format("device-key file {} is a link to a file that does not exist; it was left as it is",
                                    path));
        throw Fatal(fmt::format("device-key file {} cannot be read: {}", path, e.message));
    }
    // One byte more than a key, to tell a longer file from a key.
    Secret<kDeviceKeySize + 1> buf;
    std::size_t len = 0;
    while (len < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            const Error e = Error::last_os();
            ::close(fd);
            throw Fatal(fmt::format("device-key file {} cannot be read: {}", path, e.message));
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (len != kDeviceKeySize)
        throw Fatal(fmt::format("device-key file {} holds {} bytes, not a {}-byte key; it was left as it is", path,
                                len > kDeviceKeySize ? fmt::format("more than {}", kDeviceKeySize)
                                                     : std::to_string(len),
                                kDeviceKeySize));
    return Key32::from_view(buf.view());
}

std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Result<void> write_device_key(const std::string& path, const Key32& key) {
    const std::string tmp = path + ".tmp." + to_hex(random_array<8>());
    const int fd = retry_eintr(
        [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd < 0) return fail(Error::last_os().wrap(fmt::format("cannot create the device-key file {}", tmp)));
    auto abandon = [&](Error e, std::string what) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e).wrap(fmt::format("cannot {} the device-key file {}", what, tmp)));
    };
    // The creation mode is narrowed by the umask only; set it exactly.
    if (retry_eintr([&] { return ::fchmod(fd, 0600); }) != 0) return abandon(Error::last_os(), "set the mode of");
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(Error::last_os(), "write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (retry_eintr([&] { return ::fsync(fd); }) != 0) return abandon(Error::last_os(), "sync");
    if (::close(fd) != 0) {
        Error e = Error::last_os();
        ::unlink(tmp.c_str());
        return fail(std::move(e).wrap(fmt::format("cannot write the device-key file {}", tmp)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = Error::last_os();
        ::unlink(tmp.c_str());
        return fail(std::move(e).wrap(fmt::format("cannot replace the device-key file {}", path)));
    }
    const int dfd = retry_eintr([&] { return ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dfd >= 0) {
        retry_eintr([&] { return ::fsync(dfd); });
        ::close(dfd);
    }
    return {};
}

}  // namespace

Result<Key32> load_or_create_device_key(const std::string& path) {
    if (auto existing = read_device_key(path)) return std::move(*existing);
    Key32 key = random_secret<kDeviceKeySize>();
    if (auto w = write_device_key(path, key); !w) return fail(std::move(w.error()));
    return key;
}

}  // namespace wendlar
