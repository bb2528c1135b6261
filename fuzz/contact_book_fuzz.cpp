// The contact book: the input as a sealed file, and as the plaintext of one.
// A book that opens seals again to the same plaintext when its records were
// in ascending order of their names, each name once; otherwise to a
// plaintext that opens to the same book.
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "fuzz.hpp"
#include "wendlar/core/keystore.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

// The names of a plaintext that opened, in record order.
std::vector<std::string> record_names(ByteView plain) {
    ByteReader r(plain);
    r.u8();
    std::vector<std::string> names;
    while (!r.at_end()) {
        const std::uint16_t n = *r.u16();
        names.emplace_back(as_text(*r.bytes(n)));
        r.bytes(kPublicKeySize + 1);
        if (*r.u8() == 1) r.bytes(kPairwiseRootSize);
    }
    return names;
}

bool same_book(const ContactBook& a, const ContactBook& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.key != j->second.key || i->second.verified != j->second.verified ||
            i->second.has_root != j->second.has_root || !(i->second.root == j->second.root))
            return false;
    }
    return true;
}

Bytes plaintext_of(const ContactBook& book) {
    const auto sealed = seal_contacts(book, storage_key());
    FUZZ_CHECK(sealed);
    const auto plain = open_at_rest(storage_key(), kContactsAtRestLabel, *sealed);
    FUZZ_CHECK(plain);
    return *plain;
}

}  // namespace

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    (void)open_contacts(storage_key(), input);

    const auto book = open_contacts(storage_key(), seal_at_rest(storage_key(), kContactsAtRestLabel, input));
    if (!book) return 0;
    for (const auto& [name, contact] : *book) {
        FUZZ_CHECK(check_contact_name(name));
        if (!contact.has_root) FUZZ_CHECK(contact.root == Key32{});
    }

    const Bytes again = plaintext_of(*book);
    const auto names = record_names(input);
    bool ascending = true;
    for (std::size_t i = 1; i < names.size(); ++i) ascending = ascending && names[i - 1] < names[i];
    FUZZ_CHECK(names.size() >= book->size());
    if (ascending) FUZZ_CHECK(again == Bytes(input.begin(), input.end()));

    const auto reopened = open_contacts(storage_key(), seal_at_rest(storage_key(), kContactsAtRestLabel, again));
    FUZZ_CHECK(reopened && same_book(*book, *reopened));
    return 0;
}
