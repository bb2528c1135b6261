/*
 * Exercises the thread wrappers against a scripted entry held in memory, then the naming and the
 * failure path of the Secret Service entry. The scripted entry can refuse, throw, or accept a key
 * without keeping it, so each way a write can fail is reached without a real keyring. Its fields
 * are set before a wrapper call and read after it; the join inside the wrapper makes that safe
 * without a lock.
 */
#include "oskeystore/keyring.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "testsupport/profile_env.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

using Kind = KeyringLookup::Kind;

// Answers from fields; remembers which threads it was called on.
struct ScriptedEntry : KeyringEntry {
    KeyringLookup answer = KeyringLookup::missing();
    bool accept = true;
    bool keep = true;  // a store that is accepted changes what get() answers
    bool throw_on_get = false, throw_on_set = false;
    std::vector<std::thread::id> threads;

    KeyringLookup get() override {
        threads.push_back(std::this_thread::get_id());
        if (throw_on_get) throw std::runtime_error("keyring went away");
        return answer;
    }
    bool set(const Key32& key) override {
        // Recorded before the throw, so a failing call still leaves its thread id.
        threads.push_back(std::this_thread::get_id());
        if (throw_on_set) throw std::runtime_error("keyring went away");
        if (accept && keep) answer = KeyringLookup::found(key);
        return accept;
    }
};

TEST(KeyringThreads, EachCallRunsOnItsOwnThreadAndFailuresAreContained) {
    const Key32 key = random_secret<32>();
    {
        ScriptedEntry e;
        EXPECT_TRUE(keyring_write_on_thread(&e, key));
        // Stops the test here on a wrong count, since the next lines index both elements.
        ASSERT_EQ(e.threads.size(), 2u) << "a store, then a read-back";
        // Both ids are compared with the caller's, not with each other: an id may be reused once
        // its thread has been joined.
        EXPECT_NE(e.threads[0], std::this_thread::get_id());
        EXPECT_NE(e.threads[1], std::this_thread::get_id());
        const KeyringLookup back = keyring_read_on_thread(&e);
        EXPECT_EQ(back.kind, Kind::Found);
        EXPECT_TRUE(back.key == key);
    }
    {
        ScriptedEntry e;
        e.throw_on_get = true;
        EXPECT_EQ(keyring_read_on_thread(&e).kind, Kind::Unavailable);
    }
    EXPECT_EQ(keyring_read_on_thread(nullptr).kind, Kind::Unavailable);
    EXPECT_FALSE(keyring_write_on_thread(nullptr, key));
}

// Breaks one step of the write per case, on a fresh entry, and expects false from all of them.
TEST(KeyringThreads, WriteCountsOnlyWhenReadBackMatches) {
    const Key32 key = random_secret<32>();
    struct Case {
        const char* what;
        void (*setup)(ScriptedEntry&);
    } cases[] = {
        {"store refused", [](ScriptedEntry& e) { e.accept = false; }},
        {"store throws", [](ScriptedEntry& e) { e.throw_on_set = true; }},
        {"accepted but not kept", [](ScriptedEntry& e) { e.keep = false; }},
        {"read-back finds another key",
         [](ScriptedEntry& e) {
             e.keep = false;
             // The store is accepted and the read-back is Found, so only the comparison of the
             // keys can refuse this case.
             e.answer = KeyringLookup::found(random_secret<32>());
         }},
        {"read-back unavailable",
         [](ScriptedEntry& e) {
             e.keep = false;
             e.answer = KeyringLookup::unavailable();
         }},
    };
    for (const auto& c : cases) {
        ScriptedEntry e;
        c.setup(e);
        EXPECT_FALSE(keyring_write_on_thread(&e, key)) << c.what;
    }
}

TEST(KeyringEntryName, ProfileSelectsTheUserName) {
    test::use_profile("work");
    EXPECT_EQ(keyring_user_name(), "work-storage-key");
    test::use_default_profile();
    EXPECT_EQ(keyring_user_name(), "default-storage-key");
    EXPECT_EQ(kKeyringService, "wendlar");
    // The explicit length 3 keeps the NUL in the string; built from the literal alone it would be
    // "a", a valid name.
    EXPECT_EQ(secret_service_entry("wendlar", std::string("a\0b", 3)), nullptr);
    EXPECT_NE(secret_service_entry("wendlar", "default-storage-key"), nullptr);
}

TEST(KeyringEntryName, NoSessionBusIsUnavailable) {
    // The test process points the session bus at a socket that does not exist.
    auto entry = keyring_storage_entry();
    // Forming an entry only checks and stores its strings, so it succeeds without a bus; the
    // failure shows at the first lookup or store.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(keyring_read_on_thread(entry.get()).kind, Kind::Unavailable);
    EXPECT_FALSE(keyring_write_on_thread(entry.get(), random_secret<32>()));
}

}  // namespace
}  // namespace wendlar
