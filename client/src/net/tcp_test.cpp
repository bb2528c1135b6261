// Host and port texts: splitting them and telling a loopback host.
#include "net/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace wendlar {
namespace {

TEST(HostAddress, SplitHostPort) {
    // "h:99a" stays whole because the digit check comes before the cut, while "h:70000" passes it
    // and loses its tail. A bare "::1" splits at its last colon, so an IPv6 host needs brackets.
    const std::vector<std::pair<std::string, HostPort>> cases = {
        {"h:9911", {"h", 9911}},
        {"h", {"h", std::nullopt}},
        {"h:", {"h:", std::nullopt}},
        {"h:99a", {"h:99a", std::nullopt}},
        {"h:70000", {"h", std::nullopt}},
        {"[::1]:9911", {"[::1]", 9911}},
        {"::1", {":", 1}},
        {"x.onion:0", {"x.onion", 0}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_host_port(text), want) << text;
}

TEST(HostAddress, LoopbackHosts) {
    for (const char* yes : {"[::1]", "::1", "LocalHost", "127.8.9.10", "127.0.0.1", "[[127.0.0.1]]"})
        EXPECT_TRUE(is_loopback_host(yes)) << yes;
    // The long IPv6 form has exactly 15 characters, so it passes the length limit and is refused
    // as IPv4; only the spelling "::1" is matched.
    for (const char* no : {"127.0.0.1x", "0:0:0:0:0:0:0:1", "10.0.0.1", "localhost.", "127.1", "", "0127.0.0.1"})
        EXPECT_FALSE(is_loopback_host(no)) << no;
}

}  // namespace
}  // namespace wendlar
