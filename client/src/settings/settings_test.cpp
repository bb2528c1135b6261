/*
 * Checks the settings functions against real configuration files and environment variables: what
 * they return, what they print and what they write. Most tests walk a table: each row puts its
 * texts in place through the fixture's files(), overrides one variable with a nested EnvScope,
 * then calls the function under test. Because the settings are read anew on every call, rows can
 * follow one another in one process without a reset. Tests that touch files need the Settings
 * fixture, which starts them without a user file and with the variables unset; parsing and number
 * reading are tested without it.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/bytes.hpp"

namespace wendlar {
namespace {

using test::CwdScope;
using test::EnvScope;
using test::ScratchDir;
using O = std::optional<std::string>;

// 64 digits, so 32 bytes. The digits are in lower case because tests compare this text with the
// output of to_hex; the upper-case form is derived where it is needed. Cutting characters off the
// front gives keys that are too short.
const std::string kHexKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Binary mode writes the bytes as given, so "\r\n" and invalid UTF-8 reach the reader unchanged.
// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next call reads it.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be read gives "<missing>", which no expected content equals, so a comparison
// fails with a readable text and the empty result is not dereferenced.
std::string read_text(const std::string& path) {
    auto bytes = read_file(path);
    return bytes ? std::string(as_text(*bytes)) : "<missing>";
}

// The last path in the lookup order. It comes from the data directory and not from the working
// directory, so the scratch directory alone does not isolate it and the fixture has to remove it
// by name.
std::string user_file() { return data_file_path("wendlar-user.conf"); }

// Runs each test in an empty working directory with no user file and none
// of the settings variables set.
class Settings : public ::testing::Test {
protected:
    // A nullopt unsets the variable for the length of the test. A variable whose default a test
    // expects must be listed here, or a value from the developer's shell would decide the result.
    Settings()
        : cwd_(dir_.path()), env_({{"WENDLAR_RELAY", std::nullopt},
                                   {"WENDLAR_RELAY_KEY", std::nullopt},
                                   {"WENDLAR_RELAY_POW", std::nullopt},
                                   {"WENDLAR_RELAY_TCP", std::nullopt},
                                   {"WENDLAR_TOR_BRIDGE", std::nullopt},
                                   {"WENDLAR_RELAY_TTL", std::nullopt},
                                   {"WENDLAR_RELAY_MAX_BLOB", std::nullopt},
                                   {"WENDLAR_RELAY_MAX_PER_TOKEN", std::nullopt},
                                   {"WENDLAR_RELAY_MAX_TOTAL", std::nullopt},
                                   {"WENDLAR_RELAY_DATA", std::nullopt}}) {
        // A file left behind by an earlier run would answer lookups that expect nothing. Removing
        // a file that is not there only returns false, so the usual case passes quietly.
        std::filesystem::remove(user_file());
    }
    // This body runs before the members are destroyed, so the test's environment and working
    // directory are still in force while the path is resolved.
    ~Settings() override { std::filesystem::remove(user_file()); }

    // The working directory's file and the user file; nullopt removes one.
    void files(const O& cwd_text, const O& user_text) {
        // Both files go first, so a row cannot inherit a file from the row before it. The relative
        // name resolves inside the scratch directory that cwd_ entered.
        std::filesystem::remove("wendlar.conf");
        std::filesystem::remove(user_file());
        // An empty string is not the same as nullopt: it creates an empty file. The text is
        // written as it stands, so callers add the final newline themselves.
        if (cwd_text) write_text("wendlar.conf", *cwd_text);
        if (user_text) write_text(user_file(), *user_text);
    }

    // The order of these members matters: cwd_ is built from dir_.path(), and destruction in
    // reverse order ends cwd_ before the directory object goes.
    ScratchDir dir_;
    CwdScope cwd_;
    // Tests lay their own EnvScope over this one for a block or a table row; the inner scope ends
    // first, which brings back the unset state.
    EnvScope env_;
};

TEST(ConfigText, Parsing) {
    struct Case {
        std::string text;
        std::vector<ConfigEntry> entries;
    } cases[] = {
        {"  RELAY = abc.onion   # the relay\n", {{"relay", "abc.onion"}}},
        {"key=\nno equals sign\n = value\n# key=commented\n   #\n", {}},
        {"a=b=c", {{"a", "b=c"}}},
        {"A=1\r\nb = 2\r\n\r\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"\xe3\x80\x80pow\xc2\xa0=\xe2\x80\x83 7\t\n", {{"pow", "7"}}},  // Unicode white space
        {"bridge = obfs4 1.2.3.4:443 cert=Ab/c iat-mode=0\n", {{"bridge", "obfs4 1.2.3.4:443 cert=Ab/c iat-mode=0"}}},
        {"key=v#w\nKey=second\n", {{"key", "v"}, {"key", "second"}}},
        {"", {}},
    };
    // The rows fix the splitting rules. Only the first "=" divides a line, so "a=b=c" gives the
    // value "b=c". A "#" cuts even without a blank before it, so "key=v#w" gives "v". Repeated
    // keys all stay in the list; choosing the first is left to the lookups.
    for (const auto& c : cases) EXPECT_EQ(parse_config_text(c.text), c.entries) << c.text;
}

TEST_F(Settings, FilePathsInLookupOrder) {
    const auto paths = config_file_paths();
    ASSERT_EQ(paths.size(), 3u);
    // Three paths are expected only because the executable's directory is known here; the
    // dereference relies on the same condition.
    EXPECT_EQ(paths[0], *executable_dir() + "/wendlar.conf");
    EXPECT_EQ(paths[1], "wendlar.conf");
    EXPECT_EQ(paths[2], user_file());
}

TEST_F(Settings, FirstFileWithTheKeyWins) {
    struct Case {
        O cwd, user;
        std::string key;
        O expected;
    } cases[] = {
        {"relay=cwd1\nrelay=cwd2\n", "relay=user\nkey=k\n", "relay", "cwd1"},
        {"relay=cwd1\n", "relay=user\nkey=k\n", "key", "k"},
        {"RELAY=upper\n", std::nullopt, "relay", "upper"},
        {"relay=not text \xff\nkey=x\n", "relay=user\n", "relay", "user"},  // a non-UTF-8 file is skipped whole
        {"relay=cwd\n", "relay=user\n", "pow", std::nullopt},
        {std::nullopt, std::nullopt, "relay", std::nullopt},
    };
    // The search goes key by key, not file by file: with `relay` in the first file and `relay` and
    // `key` in the second, "relay" gives "cwd1" while "key" still gives "k" from the second.
    for (const auto& c : cases) {
        files(c.cwd, c.user);
        EXPECT_EQ(config_value(c.key), c.expected) << c.cwd.value_or("-") << " | " << c.key;
    }
}

TEST_F(Settings, AFileThatIsThereButUnusableIsReported) {
    files(std::nullopt, std::nullopt);
    EXPECT_TRUE(config_file_problems().empty()) << "missing files are not a problem";

    // A saved file cut short inside the header's dash, and a directory in
    // the file's place: each read as absent, each reported by name.
    const std::string saved =
        "# wendlar relay config (saved by the app). Do NOT share \xe2\x80\x94 carries it.\n"
        "relay=mine.onion\nkey=" +
        kHexKey + "\n";
    // Both forms exist on disk but yield no text, which sets them apart from a missing file, the
    // case checked above that must stay silent.
    for (const bool as_directory : {false, true}) {
        SCOPED_TRACE(as_directory ? "directory" : "cut short");
        files(std::nullopt, std::nullopt);
        // The dash is the three bytes e2 80 94, and the search finds the second of them. The kept
        // text therefore ends in a lone e2, an incomplete sequence that is not valid UTF-8.
        if (as_directory)
            std::filesystem::create_directory(user_file());
        else
            write_text(user_file(), saved.substr(0, saved.find("\x80")));
        const auto problems = config_file_problems();
        ASSERT_EQ(problems.size(), 1u);
        // Only the start of the message is matched, since the two forms fail for different
        // reasons.
        EXPECT_NE(problems[0].find("the configuration file " + user_file()), std::string::npos) << problems[0];
        EXPECT_EQ(relay_address_setting(), "");
        std::filesystem::remove_all(user_file());
    }
}

// A line meant as a setting that gives none is named by file and line.
TEST_F(Settings, ALineThatGivesNoSettingIsNamed) {
    files("# a comment\nrelay mine.onion\n\npow=abc\npow=+18\nrelay=\n", "pow=300\n");
    EXPECT_EQ(config_file_problems(),
              (std::vector<std::string>{
                  "wendlar.conf line 2 has no \"=\" (a setting is key=value); the line is not used",
                  "wendlar.conf line 4: pow=abc is not a number of bits (0 to 255); 20 bits are used",
                  user_file() + " line 1: pow=300 is not a number of bits (0 to 255); 20 bits are used",
              }));
}

TEST_F(Settings, RelayAddress) {
    files(std::nullopt, std::nullopt);
    EXPECT_EQ(relay_address_setting(), "") << "no built-in relay";

    files("relay=from-file.onion\n", std::nullopt);
    EXPECT_EQ(relay_address_setting(), "from-file.onion");
    {
        EnvScope env{{"WENDLAR_RELAY", ""}};
        EXPECT_EQ(relay_address_setting(), "from-file.onion") << "an empty variable falls through";
    }
    // The source is given as an absolute path, although the lookup list holds the plain relative
    // name "wendlar.conf".
    EXPECT_EQ(relay_address_source(), std::filesystem::absolute("wendlar.conf"));
    {
        EnvScope env{{"WENDLAR_RELAY", " env.onion "}};
        EXPECT_EQ(relay_address_setting(), " env.onion ") << "used unchanged";
        EXPECT_EQ(relay_address_source(), "WENDLAR_RELAY");
    }
    files(std::nullopt, "relay=saved.onion\n");
    EXPECT_EQ(relay_address_source(), user_file());
    files(std::nullopt, std::nullopt);
    EXPECT_EQ(relay_address_source(), "");
}

TEST_F(Settings, AccessKey) {
    std::string upper = kHexKey;
    // The cast to unsigned char keeps the argument in the range std::toupper accepts; a negative
    // char would be undefined behaviour.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        O env, file;
        O hex;  // expected key
        bool warns;
    } cases[] = {
        {kHexKey, std::nullopt, kHexKey, false},
        {upper, std::nullopt, kHexKey, false},
        {" \t" + kHexKey + "\xe3\x80\x80", std::nullopt, kHexKey, false},  // trimmed
        {std::nullopt, "key = " + upper, kHexKey, false},
        {kHexKey.substr(1), std::nullopt, std::nullopt, true},
        {kHexKey + "0", std::nullopt, std::nullopt, true},
        {"", "key=" + kHexKey, std::nullopt, true},  // set but empty: the files are not read
        {"g" + kHexKey.substr(1), std::nullopt, std::nullopt, true},
        {"+" + kHexKey.substr(1), std::nullopt, std::nullopt, true},
        {"\xc3\xa9" + kHexKey.substr(1), std::nullopt, std::nullopt, true},  // 64 characters, 65 bytes
        {std::nullopt, "key=short", std::nullopt, true},
        {std::nullopt, std::nullopt, std::nullopt, false},  // no key configured: silent
    };
    for (const auto& c : cases) {
        // The explicit O is needed because a string and std::nullopt have no common type for the
        // conditional operator.
        files(c.file ? O(*c.file + "\n") : std::nullopt, std::nullopt);
        EnvScope env{{"WENDLAR_RELAY_KEY", c.env}};
        ::testing::internal::CaptureStderr();
        // The only call between the start and the end of the capture, so the comparison below
        // covers everything it prints, and a key that is accepted or absent must print nothing.
        const auto key = relay_key_setting();
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string label = c.env.value_or("<unset>") + " | " + c.file.value_or("<none>");
        ASSERT_EQ(key.has_value(), c.hex.has_value()) << label;
        if (key) {
            EXPECT_EQ(to_hex(key->view()), *c.hex) << label;
        }
        EXPECT_EQ(err, c.warns ? "relay key must be 64 hex chars (32 bytes); ignoring.\n" : "") << label;
    }
}

TEST_F(Settings, ProofOfWorkBits) {
    struct Case {
        O env, file;
        int expected;
    } cases[] = {
        {"+7", "pow=5", 7},
        {"255", std::nullopt, 255},
        {"256", std::nullopt, 20},
        {"-1", std::nullopt, 20},
        {"word", std::nullopt, 20},
        {"+", std::nullopt, 20},
        {" 7", std::nullopt, 20},  // the variable is not trimmed
        {"", "pow=5", 20},         // set but empty: the files are not read
        {std::nullopt, "pow = +9", 9},
        {std::nullopt, "pow=0x10", 20},
        {std::nullopt, std::nullopt, 20},
    };
    for (const auto& c : cases) {
        files(c.file ? O(*c.file + "\n") : std::nullopt, std::nullopt);
        EnvScope env{{"WENDLAR_RELAY_POW", c.env}};
        // `expected` is an int, so the values compare as numbers. 255 is the largest that fits;
        // 256 must give the default 20 and not the 0 that narrowing to eight bits would leave.
        EXPECT_EQ(relay_pow_bits_setting(), c.expected) << c.env.value_or("<unset>");
    }
}

TEST_F(Settings, ClearnetRelayLosesOnePairOfQuotes) {
    struct Case {
        O env, file, expected;
    } cases[] = {
        {"'host:1'", std::nullopt, "host:1"},
        {std::nullopt, "relayc=\"host:2\"", "host:2"},
        {std::nullopt, "relayc='host:3", "'host:3"},
        {std::nullopt, "relayc='host:4\"", "'host:4\""},
        {std::nullopt, "relayc=\"\"", ""},
        {std::nullopt, "relayc=\"'x'\"", "'x'"},
        {"   ", "relayc=file", ""},  // non-empty: used, then trimmed to nothing
        {"", "relayc=file", "file"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        files(c.file ? O(*c.file + "\n") : std::nullopt, std::nullopt);
        EnvScope env{{"WENDLAR_RELAY_TCP", c.env}};
        // Quotes go only when the same mark stands at both ends, and only one layer: "'x'" inside
        // double quotes keeps its single ones. The comparison of optionals also separates a value
        // that is present but empty (`relayc=""`) from no value at all.
        EXPECT_EQ(relay_tcp_setting(), c.expected) << c.env.value_or("<unset>") << " | " << c.file.value_or("");
    }
}

TEST_F(Settings, BridgeLineChoice) {
    const std::string plain = "1.2.3.4:443 AAAA";
    // A leading "Bridge" in any case is passed over when looking for a transport name: this line
    // is plain because an address follows, while "BRIDGE snowflake ..." names one. The word itself
    // stays in the returned line.
    const std::string plain2 = "Bridge 5.6.7.8:9001 BBBB";
    const std::string obfs = "obfs4 9.9.9.9:80 CCCC cert=x iat-mode=0";
    struct Case {
        O env, cwd, user, expected;
    } cases[] = {
        {"\"" + obfs + "\"", "bridge=" + plain, std::nullopt, obfs},
        {" '' ", "bridge=" + plain, std::nullopt, plain},           // blank after unquoting: the files decide
        {std::nullopt, "bridge=" + plain, "bridge=" + obfs, obfs},  // a transport wins across files
        {std::nullopt, "bridge=" + plain + "\nbridge=" + plain2, std::nullopt, plain},
        {std::nullopt, "bridge=BRIDGE snowflake 192.0.2.3:80", "bridge=" + plain, "BRIDGE snowflake 192.0.2.3:80"},
        {std::nullopt, "bridge=" + plain2, "bridge=bridge", plain2},
        {std::nullopt, "bridge=bridge", std::nullopt, "bridge"},  // the word alone is a plain line
        {std::nullopt, "bridge=\"\"\nbridge=" + obfs, std::nullopt, obfs},
        {std::nullopt, "bridge=\" \"\nbridge=' \t'\nbridge=" + plain, std::nullopt, plain},  // blanks have no word
        {std::nullopt, "relay=x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        files(c.cwd ? O(*c.cwd + "\n") : std::nullopt, c.user ? O(*c.user + "\n") : std::nullopt);
        EnvScope env{{"WENDLAR_TOR_BRIDGE", c.env}};
        EXPECT_EQ(tor_bridge_setting(), c.expected) << c.env.value_or("<unset>") << " | " << c.cwd.value_or("");
    }
}

TEST(EnvironmentValues, FlagsAndNumbers) {
    for (const char* yes : {"1", "on", " yes\t", "TRUE", "True"}) EXPECT_TRUE(is_truthy(std::string(yes))) << yes;
    for (const char* no : {"0", "no", "false", "y", "", "2", "truee"}) EXPECT_FALSE(is_truthy(std::string(no))) << no;
    EXPECT_FALSE(is_truthy(std::nullopt));

    struct Case {
        O value;
        std::uint64_t expected;
    } cases[] = {
        {"+60", 60},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 7},
        {"99999999999999999999", 7},
        {" 60", 7},
        {"60 ", 7},
        {"-1", 7},
        {"+", 7},
        {"", 7},
        {"1e3", 7},
        {"\xff", 7},  // not text
        {std::nullopt, 7},
    };
    // No row's value is the number 7, so a 7 can only be the fallback. The largest u64,
    // 18446744073709551615, is still read; one more must fall back and not wrap round to 0.
    for (const auto& c : cases) {
        EnvScope env{{"WENDLAR_TEST_NUMBER", c.value}};
        EXPECT_EQ(env_u64_or("WENDLAR_TEST_NUMBER", 7), c.expected) << c.value.value_or("<unset>");
    }
}

TEST_F(Settings, RelayServerConfigFromTheEnvironment) {
    {
        // Good and bad values are mixed to show that each setting falls back alone: " 5" and "-3"
        // give the defaults 1000 and 50000 while the others are used. The empty data path is kept
        // as given, not replaced by the default.
        EnvScope env{
            {"WENDLAR_RELAY_TTL", "+60"},      {"WENDLAR_RELAY_MAX_BLOB", "100"}, {"WENDLAR_RELAY_MAX_PER_TOKEN", " 5"},
            {"WENDLAR_RELAY_MAX_TOTAL", "-3"}, {"WENDLAR_RELAY_POW", "12"},       {"WENDLAR_RELAY_KEY", kHexKey},
            {"WENDLAR_RELAY_DATA", ""}};
        const auto c = relay_server_config("0.0.0.0:9000");
        EXPECT_EQ(c.bind_addr, "0.0.0.0:9000");
        EXPECT_EQ(c.data_path, "");
        EXPECT_EQ(c.time_window_secs, 300u);
        EXPECT_EQ(c.ttl_secs, 60u);
        EXPECT_EQ(c.max_blob_bytes, 100u);
        EXPECT_EQ(c.max_blobs_per_token, 1000u);
        EXPECT_EQ(c.max_blobs_total, 50000u);
        EXPECT_EQ(c.pow_bits, 12);
        ASSERT_TRUE(c.access_key);
        EXPECT_EQ(to_hex(c.access_key->view()), kHexKey);
    }
    // The block's variables are gone here and no file was written, so these are the built-in
    // defaults.
    const auto d = relay_server_config("x");
    EXPECT_EQ(d.data_path, "relay-store.bin");
    EXPECT_EQ(d.ttl_secs, 1209600u);
    EXPECT_EQ(d.pow_bits, 20);
    EXPECT_FALSE(d.access_key);
}

TEST_F(Settings, PastedConfigRoundTrip) {
    const std::string pasted =
        "# from the relay operator\n"
        "RELAY = abc.onion  # main\n"
        "key=" +
        kHexKey +
        "\n"
        "key=ffff\n"
        "colour=blue\n"
        "relay2=def.onion\n"
        "bridge = obfs4 1.2.3.4:5 cert=x\n"
        "pow=+18\r\n"
        "relay=second.onion\n";
    // The first line of each known key is kept, so "key=ffff" and the second relay are dropped and
    // do not cause a refusal; the unknown "colour" is left out. The file has its own order, relay,
    // key, pow, bridge, relay2, whatever the order of the paste.
    auto saved = save_pasted_relay_config(pasted);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, "abc.onion");
    const std::string header =
        "# wendlar relay config (saved by the app). Do NOT share \xe2\x80\x94 carries the access key.\n";
    // size() counts bytes, and the dash takes three of them.
    EXPECT_EQ(header.size(), 84u);
    EXPECT_EQ(read_text(user_file()), header +
                                          "relay=abc.onion\n"
                                          "key=" +
                                          kHexKey +
                                          "\n"
                                          "pow=+18\n"
                                          "bridge=obfs4 1.2.3.4:5 cert=x\n"
                                          "relay2=def.onion\n");
    struct stat st {};
    ASSERT_EQ(::stat(user_file().c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file carries the access key";

    // What was saved is what the lookups now find.
    EXPECT_EQ(relay_address_setting(), "abc.onion");
    EXPECT_EQ(relay_pow_bits_setting(), 18);
    ASSERT_TRUE(relay_key_setting());
    EXPECT_EQ(tor_bridge_setting(), "obfs4 1.2.3.4:5 cert=x");
    EXPECT_EQ(relay_tcp_setting(), std::nullopt);

    // A paste without a relay line changes nothing.
    for (const char* bad : {"",
                            "key="
                            "00",
                            "# relay=x.onion\nrelayc=y"}) {
        // The missing relay is reported even when the key is bad too, as in "key=00". A
        // commented-out relay does not count, and neither does `relayc`.
        auto r = save_pasted_relay_config(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message,
                  "paste your relay config \xe2\x80\x94 it needs a line like `relay=\xe2\x80\xa6onion`");
    }
    EXPECT_EQ(read_text(user_file()).substr(header.size(), 16), "relay=abc.onion\n");

    // A new paste replaces the whole file.
    ASSERT_TRUE(save_pasted_relay_config("relay=new.onion"));
    // The key, pow and bridge lines of the earlier paste are gone: nothing is merged.
    EXPECT_EQ(read_text(user_file()), header + "relay=new.onion\n");
}

// What would not work is refused with its reason and leaves the file as it
// was; an access key is never repeated in the reason.
TEST_F(Settings, PastedConfigThatWouldNotWorkIsRefused) {
    // A valid file comes first, so that a refusal can be seen to preserve existing content and not
    // merely to create nothing.
    ASSERT_TRUE(save_pasted_relay_config("relay=kept.onion"));
    const std::string before = read_text(user_file());
    const std::string refused_key =
        "relay config: the access key (key=…) must be 64 hex digits (32 bytes); nothing was saved";
    const std::pair<std::string, std::string> cases[] = {
        {"relay=127.0.0.1:99999",
         "relay config: relay=127.0.0.1:99999 cannot be used — its port must be a number "
         "from 1 to 65535; nothing was saved"},
        {"relay=127.0.0.1:0",
         "relay config: relay=127.0.0.1:0 cannot be used — its port must be a number from 1 to "
         "65535; nothing was saved"},
        {"relay=host:",
         "relay config: relay=host: cannot be used — its port must be a number from 1 to 65535; "
         "nothing was saved"},
        {"relay=a.onion\nrelayc=1.2.3.4:x",
         "relay config: relayc=1.2.3.4:x cannot be used — its port must be a "
         "number from 1 to 65535; nothing was saved"},
        {"relay=a b.onion", "relay config: relay=a b.onion cannot be used — it holds a blank; nothing was saved"},
        {"relay=:9000", "relay config: relay=:9000 cannot be used — it has no host; nothing was saved"},
        {"relay=a.onion\nkey=zz", refused_key},
        {"relay=a.onion\nkey=" + kHexKey.substr(2), refused_key},
    };
    // Address errors repeat the refused value, while both bad keys expect one fixed text. Cutting
    // two digits leaves 62, an even count of valid hex that is still one byte short.
    for (const auto& [pasted, error] : cases) {
        auto r = save_pasted_relay_config(pasted);
        ASSERT_FALSE(r) << pasted;
        EXPECT_EQ(r.error().message, error);
        EXPECT_EQ(read_text(user_file()), before) << pasted;
    }
    // A port is optional, and 65535 is the highest accepted. The colons inside "[::1]" must not be
    // taken for the start of a port, which would make "1]" an invalid one.
    for (const char* fine :
         {"relay=127.0.0.1:65535", "relay=[::1]:9911", "relay=[::1]", "relay=abc.onion", "relay=fe80::1"}) {
        EXPECT_TRUE(save_pasted_relay_config(fine)) << fine;
    }
}

}  // namespace
}  // namespace wendlar
