#include "tor/onion_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendlar {
namespace {

// Two addresses that tor itself made.
constexpr std::string_view kAddress = "ayvwp3wcpaaei3mj5dr4x2iihbkif5j7b2xtkq5mredzzxqgexvyf7id.onion";
constexpr std::string_view kOther = "wygw5vjlbjeq2bzvh6n3noo64t2ieugnox3vzvaqhn6k5badnnv45dyd.onion";

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

TEST(OnionAddress, OnlyWellFormedVersion3AddressesPass) {
    const std::string a(kAddress);
    std::string typo = a;
    typo[10] = typo[10] == 'a' ? 'b' : 'a';
    // The same key and checksum with another version byte.
    std::string version = a;
    version[55] = version[55] == 'a' ? 'b' : 'a';
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {a, true},
        {std::string(kOther), true},
        {upper(kAddress), true},   // tor takes either letter case
        {a.substr(0, 56), false},  // no ".onion": tor would send it to an exit
        {a.substr(0, 56) + ".onion.", false},
        {a.substr(0, 56) + ".onio", false},
        {"www." + a, false},
        {typo, false},  // checksum
        {version, false},
        {"expyuzz4wqqyqhjn.onion", false},  // the old 16-character form
        {"abc.onion", false},
        {a.substr(0, 55) + "1.onion", false},  // not base 32
        {a.substr(0, 55) + ".onion", false},
        {"example.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_onion_address(c.text).has_value(), c.valid) << c.text;
    }
    auto refused = check_onion_address("x\x1b[2J.onion");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "'x\\x1b[2J.onion' is not an onion address (56 letters and digits 2-7, then \".onion\"); refusing to "
              "send it to Tor");
    // A well-formed address that is wrong says how.
    EXPECT_EQ(check_onion_address(typo).error().message,
              "'" + typo +
                  "' is not an onion address: its checksum does not match the rest (a letter mistyped or left "
                  "out?); refusing to send it to Tor");
    EXPECT_EQ(check_onion_address(version).error().message,
              "'" + version +
                  "' is not a version-3 onion address (its last letters before \".onion\" do not name version 3; "
                  "mistyped?); refusing to send it to Tor");
}

}  // namespace
}  // namespace wendlar
