// For the offline tests: the program's own relay server on a loopback port
// inside the runtime of each step, two profiles of the test's data directory
// that know each other, and shortcuts for sending and polling as one of them.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdlib.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "offline_client/channel_store.hpp"
#include "offline_client/offline_common.hpp"
#include "offline_client/offline_poll.hpp"
#include "offline_client/offline_send.hpp"
#include "relay_client/relay_client.hpp"
#include "relay_client/relay_connect.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/profile_env.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

// A failed expectation names the contact and the count.
inline void PrintTo(const ContactCount& c, std::ostream* os) { *os << "{'" << c.contact << "', " << c.count << "}"; }

}  // namespace wendlar

namespace wendlar::test {

inline Task<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

// The program's relay as a child process in a scratch directory, for the
// life of the object; every step runs in a runtime of its own against it.
// (A relay served inside a step's runtime would be torn down with it while
// a request the step gave up on still waits for its journal record.)
class TestRelay {
public:
    TestRelay() : relay_(RelayOptions{.dir = dir_.path().string()}) {
        if (!relay_.started()) throw std::runtime_error("the relay did not start: " + relay_.err());
    }
    const std::string& address() const { return relay_.address(); }

    template <class T>
    Result<T> run(std::function<Task<Result<T>>()> op) const {
        return run_to_completion<T>(std::move(op));
    }

    Result<void> deposit(const RelayToken& token, Bytes blob) const {
        return run<void>([&]() { return relay_deposit(target(token), blob); });
    }
    Result<std::vector<Bytes>> pull(const RelayToken& token) const {
        return run<std::vector<Bytes>>([&]() { return relay_pull(target(token)); });
    }
    Result<std::vector<Bytes>> peek(const RelayToken& token) const {
        return run<std::vector<Bytes>>([&]() { return relay_peek(target(token)); });
    }

private:
    RelayTarget target(const RelayToken& token) const {
        RelayTarget t;
        t.relay = address();
        t.token = token;
        t.pow_bits = 0;
        return t;
    }

    ScratchDir dir_;
    mutable RelayProcess relay_;
};

// A loopback address where nothing listens.
inline std::string dead_relay() { return "127.0.0.1:" + std::to_string(free_port()); }

struct Party {
    std::string profile;
    std::string peer_name;  // what this party calls the other one
    PublicKey key{};
    PublicKey peer_key{};
};

// Alice and Bob: two profiles of the data directory with one pairwise root,
// each pinned in the other's book. Names carry `tag`, so that tests sharing
// the process's history database never see each other's rows.
struct Pair {
    Party alice, bob;
    Key32 root;

    explicit Pair(const std::string& tag) : root(random_secret<32>()) {
        alice.profile = "offline-" + tag + "-a";
        bob.profile = "offline-" + tag + "-b";
        alice.peer_name = "bob-" + tag;
        bob.peer_name = "alice-" + tag;
        use_profile(alice.profile);
        alice.key = load_identity().public_key();
        use_profile(bob.profile);
        bob.key = load_identity().public_key();
        alice.peer_key = bob.key;
        bob.peer_key = alice.key;
        for (const Party* p : {&alice, &bob}) {
            use_profile(p->profile);
            (void)pin_contact(p->peer_name, p->peer_key, root);
        }
    }

    // The party's channel with the other as it is stored now.
    OfflineChannel channel(const Party& p) const {
        use_profile(p.profile);
        return *load_offline_channel(root, p.key, p.peer_key, offline_owner_text(p.key));
    }
    void save(const Party& p, const OfflineChannel& c) const {
        use_profile(p.profile);
        (void)save_offline_channel(c, offline_owner_text(p.key), p.peer_key);
    }
};

inline Result<OfflineSendResult> send_text(const TestRelay& relay, const Party& from, const std::string& text,
                                           bool force) {
    use_profile(from.profile);
    return relay.run<OfflineSendResult>(
        [&]() { return offline_send_and_record(relay.address(), from.peer_name, text, force); });
}

inline Result<OfflineSendResult> send_text_to(const std::string& dead, const Party& from, const std::string& text,
                                              bool force) {
    use_profile(from.profile);
    return run_to_completion<OfflineSendResult>(
        [&]() { return offline_send_and_record(dead, from.peer_name, text, force); });
}

inline Result<OfflinePollResult> poll(const TestRelay& relay, const Party& as) {
    use_profile(as.profile);
    return relay.run<OfflinePollResult>([&]() { return offline_poll(relay.address()); });
}

inline std::vector<std::string> texts(const Result<OfflinePollResult>& polled) {
    std::vector<std::string> out;
    if (polled)
        for (const auto& m : polled->messages) out.push_back(m.text);
    return out;
}

}  // namespace wendlar::test
