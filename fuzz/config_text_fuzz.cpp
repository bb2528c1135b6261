// Configuration files: the parser on any text, and the settings read from a
// user configuration file that holds the input. An entry has a lower-case
// key and a value, both trimmed, non-empty and without "#" or a line feed;
// written back as "key=value" lines the entries parse to themselves. The
// bridge setting is a line that some `bridge` entry gave, with a word in it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/env.hpp"
#include "base/files.hpp"
#include "fuzz.hpp"
#include "settings/settings.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

bool clean_text(std::string_view s) {
    return !s.empty() && s.find('#') == std::string_view::npos && s.find('\n') == std::string_view::npos &&
           trim(s, true) == s;
}

std::string unquoted(std::string_view s) {
    s = trim(s, true);
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return std::string(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A data directory of its own, and no setting from the environment.
    char dir[] = "/tmp/wendlar-fuzz-config-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("WENDLAR_DATA_DIR", dir, 1);
    for (const char* name : {"WENDLAR_RELAY", "WENDLAR_RELAY_KEY", "WENDLAR_RELAY_POW", "WENDLAR_RELAY_TCP",
                             "WENDLAR_TOR_BRIDGE", "WENDLAR_PROFILE"})
        ::unsetenv(name);
    return 0;
}

FUZZ_TARGET(data, size) {
    const std::string_view text = as_text(input_view(data, size));
    const std::vector<ConfigEntry> entries = parse_config_text(text);
    std::string rendered;
    for (const ConfigEntry& e : entries) {
        FUZZ_CHECK(clean_text(e.key) && clean_text(e.value) && e.key.find('=') == std::string::npos);
        for (char c : e.key) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        rendered.append(e.key).append("=").append(e.value).append("\n");
    }
    FUZZ_CHECK(parse_config_text(rendered) == entries);
    if (!is_valid_utf8(text)) return 0;

    // As the user's configuration file.
    const std::string path = data_file_path("wendlar-user.conf");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fclose(file) == 0);

    const ConfigEntry* first_relay = nullptr;
    for (const ConfigEntry& e : entries)
        if (first_relay == nullptr && e.key == "relay") first_relay = &e;
    FUZZ_CHECK(relay_address_setting() == (first_relay ? first_relay->value : std::string()));
    (void)relay_pow_bits_setting();
    (void)relay_tcp_setting();
    if (const auto bridge = tor_bridge_setting()) {
        FUZZ_CHECK(!split_whitespace(*bridge).empty());
        bool from_an_entry = false;
        for (const ConfigEntry& e : entries)
            from_an_entry = from_an_entry || (e.key == "bridge" && unquoted(e.value) == *bridge);
        FUZZ_CHECK(from_an_entry);
    }
    return 0;
}
