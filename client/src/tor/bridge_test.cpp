#include "tor/bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testsupport/scopes.hpp"

namespace wendlar {
namespace {

TEST(BridgeTransport, ReadsTheTransportWord) {
    struct Case {
        const char* line;
        std::optional<std::string> transport;
    };
    const Case cases[] = {
        {"obfs4 1.2.3.4:443 FP cert=x iat-mode=0", "obfs4"},
        {"BrIdGe OBFS4 1.2.3.4:443", "obfs4"},
        {"bridge", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"1.2.3.4:443 0123456789ABCDEF0123456789ABCDEF01234567", std::nullopt},
        {"Bridge [2001:db8::1]:443", std::nullopt},
        {"host.example", std::nullopt},
        {"\u00a0Snow\u00c9Flake\u3000x", "snow\u00c9flake"},  // ASCII-only lower case, Unicode spaces split
        {"meek_lite\t1.2.3.4:1", "meek_lite"},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge_transport(c.line), c.transport) << c.line;
}

TEST(BridgeLine, ParsesWhatTorTakesAndRefusesTheRest) {
    auto pt = parse_bridge_line(
        "Bridge OBFS4 127.0.0.1:9 cfcf45ce8ff20a52b734908949b876dacd5e4cea cert=abc+/= iat-mode=0");
    ASSERT_TRUE(pt) << pt.error().message;
    EXPECT_EQ(pt->option_value(), "obfs4 127.0.0.1:9 CFCF45CE8FF20A52B734908949B876DACD5E4CEA cert=abc+/= iat-mode=0");
    auto plain = parse_bridge_line("[::1]");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->option_value(), "[::1]:443");

    const char* refused[] = {
        "bridge",                               // nothing after the keyword
        "obfs4",                                // no address after the transport
        "obfs4 bridge.example.com:443",         // not an IP address
        "1.2.3.4:0",                            // port out of range
        "1.2.3.4:443 cert=x",                   // arguments without a transport
        "obfs4 1.2.3.4:443 junk",               // neither fingerprint nor key=value
        "obfs4 1.2.3.4:443\nControlPort 9051",  // would add a tor option
        "obfs4 1.2.3.4:443 a=b#c",
    };
    for (const char* line : refused) EXPECT_FALSE(parse_bridge_line(line)) << line;
}

TEST(BridgeLine, TransportNamesAreIdentifiers) {
    EXPECT_TRUE(parse_transport_name("obfs4"));
    EXPECT_TRUE(parse_transport_name("_meek_lite2"));
    for (const char* bad : {"", "4obfs", "snow-flake", "\u00e9bfs4"}) EXPECT_FALSE(parse_transport_name(bad)) << bad;
}

TEST(PtHelper, SearchOrder) {
    const auto dir = std::filesystem::temp_directory_path() / ("wendlar-pt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto touch = [&](const char* name) { std::ofstream(dir / name) << "#!/bin/sh\n"; };
    const std::string d = dir.string();

    EXPECT_EQ(find_pt_helper(std::nullopt, d), std::nullopt);
    touch("obfs4proxy");
    EXPECT_EQ(find_pt_helper(std::nullopt, d), d + "/obfs4proxy");
    touch("lyrebird");
    EXPECT_EQ(find_pt_helper(std::nullopt, d), d + "/lyrebird");
    // The variable wins when it names something that exists; empty or
    // missing paths fall back to the executable's directory.
    EXPECT_EQ(find_pt_helper(d + "/obfs4proxy", d), d + "/obfs4proxy");
    EXPECT_EQ(find_pt_helper(std::string(""), d), d + "/lyrebird");
    EXPECT_EQ(find_pt_helper(d + "/missing", d), d + "/lyrebird");
    EXPECT_EQ(find_pt_helper(d + "/missing", std::nullopt), std::nullopt);

    // Then where a package puts them: lyrebird, else obfs4proxy, in the
    // directories of PATH; beside the executable still comes first.
    auto program = [](const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    };
    const std::string one = d + "/one", two = d + "/two";
    program(one + "/obfs4proxy");
    program(two + "/lyrebird");
    std::ofstream(one + "/lyrebird") << "not executable";
    EXPECT_EQ(find_pt_helper(std::nullopt, std::nullopt, one), one + "/obfs4proxy");
    EXPECT_EQ(find_pt_helper(std::nullopt, std::nullopt, one + ":" + two), two + "/lyrebird");
    EXPECT_EQ(find_pt_helper(std::nullopt, d, one + ":" + two), d + "/lyrebird");
    EXPECT_EQ(find_pt_helper(std::nullopt, std::nullopt, d + "/missing"), std::nullopt);
    // Relative and empty entries would name the working directory: skipped.
    {
        test::CwdScope cwd(one);
        EXPECT_EQ(find_pt_helper(std::nullopt, std::nullopt, std::string(":.:../one")), std::nullopt);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wendlar
