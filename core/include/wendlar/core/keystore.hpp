// The contact book (pinned identity keys with their verified flag and
// pairwise root) and its sealed encoding, trust-on-first-use pinning, and the
// reader of the legacy per-contact message log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// Contact-book plaintext: version byte, then records in ascending byte order
// of the name: u16 name length, name, key (32), verified (1), has_root (1),
// root (32, only when has_root is 1).
inline constexpr std::uint8_t kContactBookVersion = 0x01;
inline constexpr std::size_t kContactRecordFixedSize = 2 + kPublicKeySize + 1 + 1;  // 36, without the root
inline constexpr std::size_t kPairwiseRootSize = 32;
// The width of the name's length field.
inline constexpr std::size_t kMaxContactNameSize = 65535;

struct Contact {
    bool verified = false;
    bool has_root = false;
    Key32 root;  // all zeros unless has_root
    PublicKey key{};
};

// Ordered by the bytes of the name (std::string compares as unsigned char).
using ContactBook = std::map<std::string, Contact, std::less<>>;

// A name the book can hold: valid UTF-8 of at most 65,535 bytes. Anything
// else would either not fit the length field or make the whole book unreadable
// at the next open; every insertion into a book checks it first.
Result<void> check_contact_name(std::string_view name);

// Fails (and writes nothing) when a name in the book is not one that
// check_contact_name accepts.
Result<Bytes> seal_contacts(const ContactBook& book, const Key32& storage_key);
// Absent for a wrong key, a damaged file or any departure from the format.
// A name that occurs twice keeps its later record.
std::optional<ContactBook> open_contacts(const Key32& storage_key, ByteView file);

struct PinResult {
    enum class Status {
        Added,       // the name was new; the contact is inserted
        Unchanged,   // the name is pinned to this key
        KeyChanged,  // the name is pinned to another key; the book is not changed
    };
    Status status = Status::Added;
    // For KeyChanged: the stored contact's flag and key.
    bool stored_verified = false;
    PublicKey stored_key{};
};

// Trust on first use. A new name gets verified = false, has_root = false, a
// zero root and the key. Fails, leaving the book as it was, for a name that
// check_contact_name refuses.
Result<PinResult> pin_identity_key(ContactBook& book, std::string_view name, const PublicKey& key);

// Legacy message log: records of kind (0 or 1), u64 time, u32 text length,
// UTF-8 text, back to back.
inline constexpr std::size_t kMessageLogRecordFixedSize = 1 + 8 + 4;

struct MessageLogRecord {
    std::string text;
    std::uint64_t time = 0;
    std::uint8_t kind = 0;

    friend bool operator==(const MessageLogRecord&, const MessageLogRecord&) = default;
};

// Absent for a wrong key, a damaged file or any departure from the format.
std::optional<std::vector<MessageLogRecord>> open_message_log(const Key32& storage_key, ByteView file);

}  // namespace wendlar
