/*
 * Checks the contact-book and message-log formats byte by byte, and the pinning rules, through the
 * public functions. Most format cases build a plaintext by hand, seal it with a random key under
 * the right label and open it again, so a refusal comes from the parser and not from decryption.
 * The expected bytes come from the tests' own helpers instead of seal_contacts, so a change of
 * layout shows up as a failure.
 */
#include "wendlar/core/keystore.hpp"

#include <gtest/gtest.h>

#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

// Fills the whole key with one byte, so two keys differ exactly when their bytes do.
PublicKey key_of(std::uint8_t b) {
    PublicKey k;
    k.fill(b);
    return k;
}

// One record in the stored layout.
Bytes record(std::string_view name, std::uint8_t key_byte, std::uint8_t verified, std::uint8_t has_root,
             std::size_t root_len = 32) {
    ByteWriter w;
    w.u16(static_cast<std::uint16_t>(name.size())).text(name).bytes(key_of(key_byte)).u8(verified).u8(has_root);
    // Only a has_root of 1 adds root bytes; a flag of 2 adds none, and a root_len of 31 makes a
    // truncated root.
    w.bytes(Bytes(has_root == 1 ? root_len : 0, 0x77));
    return std::move(w).take();
}

class ContactBookCodec : public ::testing::Test {
protected:
    // Seals any plaintext under the fixture's key and the contacts label, which gets malformed
    // bytes past decryption and into the parser.
    std::optional<ContactBook> open_plain(ByteView plain) {
        return open_contacts(key_, seal_at_rest(key_, kContactsAtRestLabel, plain));
    }
    // Fresh for each test, since GoogleTest builds a new fixture object every time.
    Key32 key_ = random_secret<32>();
};

TEST_F(ContactBookCodec, WritesRecordsInByteOrderOfTheName) {
    ContactBook book;
    // The names go in out of order, so the sorted result below comes from the book and not from
    // the insertions.
    book["bob"].key = key_of(0xbb);
    book["bob"].verified = true;
    book["bob"].has_root = true;
    book["bob"].root = Key32::from_view(Bytes(32, 0x77));
    book["alice"].key = key_of(0xaa);
    book[""].key = key_of(0x01);
    book["\xc3\xa9mile"].key = key_of(0x02);  // a byte above 0x7f sorts after ASCII

    auto sealed = seal_contacts(book, key_);
    ASSERT_TRUE(sealed);
    // The empty name sorts first. Only bob's record carries a root: flags 1 and 1, then 32 bytes
    // of 0x77.
    const Bytes expected = concat({Bytes{0x01}, record("", 0x01, 0, 0), record("alice", 0xaa, 0, 0),
                                   record("bob", 0xbb, 1, 1), record("\xc3\xa9mile", 0x02, 0, 0)});
    EXPECT_EQ(open_at_rest(key_, kContactsAtRestLabel, *sealed), expected);

    auto opened = open_contacts(key_, *sealed);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->size(), 4u);
    const Contact& bob = opened->at("bob");
    EXPECT_TRUE(bob.verified);
    EXPECT_TRUE(bob.has_root);
    EXPECT_EQ(bob.root, Key32::from_view(Bytes(32, 0x77)));
    EXPECT_EQ(opened->at("").key, key_of(0x01));
    // Another random key must not open the same file.
    EXPECT_FALSE(open_contacts(random_secret<32>(), *sealed));

    auto empty = seal_contacts({}, key_);
    ASSERT_TRUE(empty);
    // One version byte plus the 32 bytes that sealing adds.
    EXPECT_EQ(empty->size(), 33u);
    auto reopened = open_contacts(key_, *empty);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->empty());
}

TEST_F(ContactBookCodec, RefusesEveryMalformedPlaintextWhole) {
    const Bytes good = record("carol", 0xcc, 1, 1);
    // The cuts fall inside fields. A carol record is 2 length bytes, 5 of name and then the key,
    // so first(6) leaves four letters and first(20) leaves 13 key bytes. In the last case the
    // valid record behind the bad one must not rescue the book.
    struct Case {
        const char* name;
        Bytes plain;
    } cases[] = {
        {"empty plaintext", {}},
        {"unknown version", {0x02}},
        {"half a length field", {0x01, 0x00}},
        {"name shorter than its length", concat({Bytes{0x01}, ByteView(record("carol", 1, 0, 0)).first(6)})},
        {"key cut short", concat({Bytes{0x01}, ByteView(record("carol", 1, 0, 0)).first(20)})},
        {"verified is 2", concat({Bytes{0x01}, record("carol", 0xcc, 2, 0)})},
        {"has_root is 2", concat({Bytes{0x01}, record("carol", 0xcc, 0, 2)})},
        {"root one byte short", concat({Bytes{0x01}, record("carol", 0xcc, 0, 1, 31)})},
        {"one byte after the last record", concat({Bytes{0x01}, good, Bytes{0x00}})},
        {"name not UTF-8", concat({Bytes{0x01}, record("\xc3(", 0xcc, 0, 0)})},
        {"good record after a bad one", concat({Bytes{0x01}, record("x", 0xcc, 3, 0), good})},
    };
    for (const auto& c : cases) EXPECT_FALSE(open_plain(c.plain)) << c.name;

    // Accepted: the bare version byte, and a name written twice (the later wins).
    auto empty = open_plain(Bytes{0x01});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto dup = open_plain(concat({Bytes{0x01}, record("carol", 0x01, 0, 0), record("carol", 0x02, 1, 0)}));
    ASSERT_TRUE(dup);
    ASSERT_EQ(dup->size(), 1u);
    EXPECT_EQ(dup->at("carol").key, key_of(0x02));
    EXPECT_TRUE(dup->at("carol").verified);
}

TEST_F(ContactBookCodec, NamesThatCannotBeStoredAreRefusedBeforeTheyReachTheFile) {
    const std::string longest(kMaxContactNameSize, 'n');
    const std::string too_long(kMaxContactNameSize + 1, 'n');

    // The longest name still round-trips.
    ContactBook book;
    ASSERT_TRUE(pin_identity_key(book, longest, key_of(1)));
    auto sealed = seal_contacts(book, key_);
    ASSERT_TRUE(sealed);
    auto opened = open_contacts(key_, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->contains(longest));

    // Pinning refuses what cannot be stored, and leaves the book alone.
    for (const std::string& bad : {too_long, std::string("\xff"), std::string("\xed\xa0\x80")}) {
        // The bad names are one byte over the limit, a byte that UTF-8 never uses, and an encoded
        // surrogate (U+D800).
        auto pinned = pin_identity_key(book, bad, key_of(2));
        EXPECT_FALSE(pinned) << bad.size();
        EXPECT_EQ(book.size(), 1u);
    }

    // A name put straight into the map makes sealing fail rather than wrap
    // the length field (or write a book that will not open again).
    for (const std::string& bad : {too_long, std::string("caf\xe9")}) {
        ContactBook direct;
        // Writing through the map bypasses pin_identity_key, so seal_contacts has to make the
        // check itself. In the second name 0xe9 opens a three-byte sequence that never continues.
        direct[bad].key = key_of(3);
        auto r = seal_contacts(direct, key_);
        ASSERT_FALSE(r);
        // The inner message must survive the wrapping that seal_contacts puts around it.
        EXPECT_NE(r.error().chain().find("contact name"), std::string::npos) << r.error().chain();
    }
}

TEST(Pinning, FirstUseThenSameKeyThenChangedKey) {
    ContactBook book;
    auto first = pin_identity_key(book, "dave", key_of(0xd1));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, PinResult::Status::Added);
    const Contact& c = book.at("dave");
    EXPECT_FALSE(c.verified);
    EXPECT_FALSE(c.has_root);
    EXPECT_EQ(c.root, Key32{});
    EXPECT_EQ(c.key, key_of(0xd1));

    EXPECT_EQ(pin_identity_key(book, "dave", key_of(0xd1))->status, PinResult::Status::Unchanged);

    // Set by hand, so that the KeyChanged result can be seen to carry the mark given to the old
    // key.
    book.at("dave").verified = true;
    auto changed = pin_identity_key(book, "dave", key_of(0xd2));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, PinResult::Status::KeyChanged);
    EXPECT_TRUE(changed->stored_verified);
    EXPECT_EQ(changed->stored_key, key_of(0xd1));
    EXPECT_EQ(book.at("dave").key, key_of(0xd1)) << "the book keeps the first key";
    EXPECT_EQ(book.size(), 1u);
}

// `len` overrides the length field without touching the text, so a record can claim more bytes
// than it has.
Bytes log_record(std::uint8_t kind, std::uint64_t time, std::string_view text, std::optional<std::uint32_t> len = {}) {
    ByteWriter w;
    w.u8(kind).u64(time).u32(len.value_or(static_cast<std::uint32_t>(text.size()))).text(text);
    return std::move(w).take();
}

TEST(MessageLog, ReadsRecordsInOrderAndRefusesAnyMalformedLog) {
    const auto key = random_secret<32>();
    auto open_plain = [&](ByteView plain) {
        return open_message_log(key, seal_at_rest(key, kMessageLogAtRestLabel, plain));
    };

    // No version byte leads the log, so a plaintext of zero bytes is a valid log without records.
    auto empty = open_plain({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The second record has the largest 64-bit time and an empty text; both are legal.
    const Bytes two = concat({log_record(0, 1700000000123, "hi"), log_record(1, 0xffffffffffffffff, "")});
    auto read = open_plain(two);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<MessageLogRecord>{{"hi", 1700000000123, 0}, {"", 0xffffffffffffffff, 1}}));

    // Five trailing bytes are fewer than the 13 that start a record; "abc" with length 4 runs out
    // one byte early; 0xc0 0xaf is an overlong form of "/", which UTF-8 forbids.
    struct Case {
        const char* name;
        Bytes plain;
    } cases[] = {
        {"5 bytes after the last record", concat({two, Bytes(5, 0)})},
        {"kind 2", log_record(2, 1, "x")},
        {"text shorter than its length", log_record(0, 1, "abc", 4)},
        {"text not UTF-8", log_record(0, 1, "\xc0\xaf")},
    };
    for (const auto& c : cases) EXPECT_FALSE(open_plain(c.plain)) << c.name;

    // The log's own label and key only.
    EXPECT_FALSE(open_message_log(key, seal_at_rest(key, kContactsAtRestLabel, two)));
    EXPECT_FALSE(open_message_log(random_secret<32>(), seal_at_rest(key, kMessageLogAtRestLabel, two)));
}

}  // namespace
}  // namespace wendlar
