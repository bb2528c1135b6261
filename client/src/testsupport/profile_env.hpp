// The environment of the program under test, built in one place: none of
// the caller's WENDLAR_* and DBUS_* variables (a developer's own settings
// must not reach a test), and one profile kept inside a scratch directory:
// its data directory, HOME, and a session bus that does not exist, so that
// no desktop keyring is reached.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

extern char** environ;

namespace wendlar::test {

// Variables to set, or to unset where the value is absent, over an
// inherited environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The variables that no test takes from the environment it was started in.
inline bool is_callers_own(std::string_view name) { return name.starts_with("WENDLAR_") || name.starts_with("DBUS_"); }

// Every WENDLAR_* and DBUS_* variable of this process unset, and the data of
// `profile` (the default profile when absent) under `dir`/data.
inline EnvChanges profile_env(const std::filesystem::path& dir, std::optional<std::string> profile = std::nullopt) {
    EnvChanges env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (is_callers_own(name)) env.emplace(std::string(name), std::nullopt);
    }
    env["WENDLAR_DATA_DIR"] = (dir / "data").string();
    env["HOME"] = dir.string();
    env["XDG_DATA_HOME"] = std::nullopt;
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    if (profile) env["WENDLAR_PROFILE"] = std::move(*profile);
    return env;
}

// Makes `profile` the one that this test process's own calls work in,
// until the next call (or the end of an EnvScope that set it before).
inline void use_profile(const std::string& profile) { ::setenv("WENDLAR_PROFILE", profile.c_str(), 1); }
// The default profile again.
inline void use_default_profile() { ::unsetenv("WENDLAR_PROFILE"); }

// Makes the changes in this process's own environment.
inline void apply_env(const EnvChanges& changes) {
    for (const auto& [name, value] : changes) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

}  // namespace wendlar::test
