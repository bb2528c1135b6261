// The interface's key: the cookie it admits, the sign-in that sets it and
// the proof a later start asks for.
#include "gui/access.hpp"

#include <gtest/gtest.h>

#include "wendlar/core/bytes.hpp"

namespace wendlar::gui {
namespace {

// Each value becomes a header of its own, so {"a=1", "b=2"} makes two Cookie headers and "a=1;
// b=2" makes one; admits has to handle both.
HttpRequest with_cookies(std::vector<std::string> values) {
    HttpRequest r;
    for (auto& v : values) r.headers.push_back({"Cookie", std::move(v)});
    return r;
}

// A header that is absent reads as an empty string, which is how the refusals below show that no
// cookie was set.
std::string header(const HttpResponse& r, std::string_view name) {
    for (const auto& h : r.headers)
        if (h.name == name) return h.value;
    return {};
}

TEST(InterfaceKey, AdmitsItsOwnCookieOnly) {
    const auto key = InterfaceKey::generate(8090);
    const auto other = InterfaceKey::generate(8091);
    const std::string own = key.cookie_name() + "=" + key.cookie_value();
    EXPECT_EQ(key.cookie_name(), "wendlar-8090");
    // Two keys for the same port differ in their random bytes, so their cookie values differ
    // though the names are equal.
    EXPECT_NE(key.cookie_value(), InterfaceKey::generate(8090).cookie_value());

    EXPECT_TRUE(key.admits(with_cookies({own})));
    EXPECT_TRUE(key.admits(with_cookies({"theme=dark; " + own + "; lang=en"})));
    EXPECT_TRUE(key.admits(with_cookies({"theme=dark", own})));
    EXPECT_FALSE(key.admits(with_cookies({})));
    // The name and the length of 64 are right here, so only the comparison of the value can refuse
    // it. The next line drops one digit to cover a value of the wrong length.
    EXPECT_FALSE(key.admits(with_cookies({"wendlar-8090=" + std::string(64, '0')})));
    EXPECT_FALSE(key.admits(with_cookies({"wendlar-8090=" + key.cookie_value().substr(1)})));
    // The cookie of another interface of this browser (its value, or its name).
    EXPECT_FALSE(key.admits(with_cookies({other.cookie_name() + "=" + other.cookie_value()})));
    // The right value under the name for another port: the name alone decides.
    EXPECT_FALSE(key.admits(with_cookies({"wendlar-8091=" + key.cookie_value()})));
}

TEST(InterfaceKey, SignInTradesTheKeyForAStrictCookie) {
    const auto key = InterfaceKey::generate(8090);
    const std::string hex = to_hex(key.bytes());
    const auto ok = sign_in_reply(key, "key=" + hex);
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(header(ok, "Set-Cookie"),
              key.cookie_name() + "=" + key.cookie_value() + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_NE(ok.body.find("url=/"), std::string::npos);
    // The reply must not echo the key, since the page needs only the cookie from here on.
    EXPECT_EQ(ok.body.find(hex), std::string::npos);

    // In turn: no field, an empty value, a wrong key of full length, a key one byte short, the
    // right key under another field name, and the right key with no name at all.
    for (const std::string& body : std::vector<std::string>{"", "key=", "key=" + std::string(64, '0'),
                                                            "key=" + hex.substr(2), "other=" + hex, hex}) {
        const auto refused = sign_in_reply(key, body);
        EXPECT_EQ(refused.status, 401u) << body;
        EXPECT_EQ(header(refused, "Set-Cookie"), "") << body;
    }
}

TEST(InterfaceKey, ProofBindsTheNonceAndThePort) {
    const auto key = InterfaceKey::generate(8090);
    const auto same = InterfaceKey::from_bytes(key.bytes(), 8090);
    // Same bytes, other port: a differing proof below can come only from the port that is mixed
    // into the HMAC.
    const auto elsewhere = InterfaceKey::from_bytes(key.bytes(), 8091);
    ASSERT_TRUE(same && elsewhere);
    const Bytes nonce(32, 7), other(32, 8);
    EXPECT_EQ(key.proof(nonce), same->proof(nonce));
    EXPECT_NE(key.proof(nonce), key.proof(other));
    EXPECT_NE(key.proof(nonce), elsewhere->proof(nonce));
    EXPECT_FALSE(InterfaceKey::from_bytes(Bytes(31, 1), 8090));

    HttpRequest ask;
    ask.query = "nonce=" + to_hex(nonce);
    EXPECT_EQ(proof_reply(key, ask).body, "{\"proof\":\"" + key.proof(nonce) + "\"}");
    // Valid hex, but only 2 bytes, so it is the length check that answers 400.
    ask.query = "nonce=abcd";
    EXPECT_EQ(proof_reply(key, ask).status, 400u);
}

}  // namespace
}  // namespace wendlar::gui
