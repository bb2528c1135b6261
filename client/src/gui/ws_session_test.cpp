// The browser's live sessions end to end: a WebSocket client on loopback
// against sessions served by the code under test, peers that are other
// sessions or played by the test.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "chat/handshake_driver.hpp"
#include "dir_client/directory.hpp"
#include "gui/chat_bridge.hpp"
#include "gui/live_session.hpp"
#include "gui/server.hpp"
#include "histdb/history.hpp"
#include "net/asio_stream.hpp"
#include "relay_client/relay_client.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/chat_harness.hpp"
#include "testsupport/free_port.hpp"
#include "testsupport/gui_server.hpp"
#include "testsupport/handshake_deadline.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/page_client.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/directory.hpp"

namespace wendlar {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using test::PageClient;
constexpr const char* kClosed = PageClient::kClosed;
constexpr const char* kTimeout = PageClient::kTimeout;

// The interface's own server: "/ws" behind its origin check, handed over
// to the WebSocket session.
class WsServer {
public:
    std::uint16_t port() const { return server_.port(); }
    // The runtime the sessions run on (one per process), for the test's
    // own peers.
    asio::any_io_executor executor() const { return runtime_executor(); }

private:
    gui::gui_testing::ServerThread server_;
};

using test::free_port;

std::string new_contact_line(const std::string& name) {
    return "sys\n✓ connected to \"" + name +
           "\" — NEW contact, pinned but NOT yet verified. Compare the safety number 🛡️ before trusting.";
}

TEST(WsCommands, RecognisedTextsAndTheirArguments) {
    struct Case {
        const char* text;
        std::optional<std::string> command;
    } cases[] = {
        {"dial bob", "dial bob"},
        {" \t dial   bob  \n", "dial   bob"},
        {"\u00a0connect 10.0.0.1:9000\u3000", "connect 10.0.0.1:9000"},
        {"listen", "listen"},
        {"listen 127.0.0.1:9001", "listen 127.0.0.1:9001"},
        {"tor-connect   abc.onion ", "tor-connect   abc.onion"},
        {"tor-listen", "tor-listen"},
        {"", std::nullopt},
        {"dial", std::nullopt},
        {"DIAL bob", std::nullopt},
        {"connect", std::nullopt},
        {"tor-connect", std::nullopt},
        {"dial\tbob", std::nullopt},
        {"listen\t127.0.0.1:9001", std::nullopt},
        {"tor-listen now", std::nullopt},
        {"tor-dial x", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(recognise_command(c.text), c.command) << c.text;

    EXPECT_EQ(direct_dial_command(onion_dial_command("a.onion"), "1.2.3.4:5"), "tor-connect a.onion");
    EXPECT_EQ(direct_dial_command(onion_dial_command(std::nullopt), "1.2.3.4:5"), "connect 1.2.3.4:5");
    EXPECT_EQ(direct_dial_command(std::nullopt, std::nullopt), std::nullopt);
    // A blank onion address (from a directory record) is still the connect
    // role, with an empty argument; only "tor-listen" listens.
    EXPECT_EQ(tor_onion_argument("tor-connect   abc.onion"), "abc.onion");
    EXPECT_EQ(tor_onion_argument(*direct_dial_command(onion_dial_command(""), std::nullopt)), "");
    EXPECT_EQ(tor_onion_argument("tor-connect  \t "), "");
    EXPECT_EQ(tor_onion_argument("tor-listen"), std::nullopt);
    EXPECT_EQ(sys_no_relay_message(), "sys\nset WENDLAR_RELAY to a relay address to dial by identity");
}

// Two sessions of this process chat directly: one listens, the other
// connects. Texts typed before the handshake reach the peer, commands during
// the chat are chat texts, and a page that goes away ends its chat and tells
// the other page. The peer's key is already a contact, so both sides are
// with that contact, not with a new one named by the address or the
// fingerprint, and the chat is recorded under it.
TEST(WsSession, ListenAndConnectBetweenTwoSessions) {
    const std::string me = "me-" + to_hex(random_array<3>());
    test::EnvScope profile({{"WENDLAR_PROFILE", "ws-" + me}});
    ASSERT_TRUE(pin_contact(me, load_identity().public_key(), random_secret<32>()));
    WsServer server;
    const std::string address = "127.0.0.1:" + std::to_string(free_port());
    PageClient listener(server.port());
    listener.send("  listen " + address + "  ");
    EXPECT_EQ(listener.next(), "sys\nlistening on " + address + " — share this address; waiting for a peer…");

    // The listener binds after its line: connect until it is there.
    std::unique_ptr<PageClient> connector;
    for (int i = 0; i < 100; ++i) {
        connector = std::make_unique<PageClient>(server.port());
        connector->send("connect " + address);
        ASSERT_EQ(connector->next(), "sys\nconnecting to " + address + " …");
        connector->send("early");
        const std::string outcome = connector->next();
        if (outcome.starts_with("sys\n✓")) {
            EXPECT_EQ(outcome,
                      "sys\n✓ connected to \"" + me +
                          "\" — pinned, but NOT yet verified. Compare the safety number 🛡️ before trusting.");
            break;
        }
        ASSERT_THAT(outcome, StartsWith("sys\nconnect failed: "));
        EXPECT_EQ(connector->next(), kClosed);
        connector.reset();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(connector);

    EXPECT_THAT(listener.next(), StartsWith("sys\n✓ connected to \"" + me + "\" — "));
    // Both pages show the one session's emoji.
    const std::string emoji = listener.next();
    EXPECT_THAT(emoji, StartsWith(std::string(kSessionSafetyNumberEvent)));
    EXPECT_EQ(connector->next(), emoji);
    EXPECT_EQ(listener.next(), "peer\nearly");
    EXPECT_EQ(connector->next(), kSentEvent);  // "early", once it went
    listener.send("hi");
    EXPECT_EQ(listener.next(), kSentEvent);
    EXPECT_EQ(connector->next(), "peer\nhi");
    connector->send("listen");
    EXPECT_EQ(connector->next(), kSentEvent);
    EXPECT_EQ(listener.next(), "peer\nlisten");

    connector->drop();
    EXPECT_EQ(listener.next(), kPeerDisconnectedEvent);
    // A text to the gone peer is refused, never written into the dead
    // connection; the text after that ends the chat.
    listener.send("anyone?");
    EXPECT_EQ(listener.next(), kPeerGoneEvent);
    listener.send("anyone?");
    EXPECT_EQ(listener.next(), kClosed);

    // Each text twice under the one contact: sent by one side, received by
    // the other (the texts to the gone peer aside).
    std::multiset<std::pair<std::string, bool>> rows;
    const auto stored = load_history(me).value();
    for (const auto& row : stored)
        if (row.text != "anyone?") rows.emplace(row.text, row.sent);
    EXPECT_EQ(rows, (std::multiset<std::pair<std::string, bool>>{{"early", true},
                                                                 {"early", false},
                                                                 {"hi", true},
                                                                 {"hi", false},
                                                                 {"listen", true},
                                                                 {"listen", false}}));
    EXPECT_TRUE(load_history(address).value().empty());
    EXPECT_EQ(load_contacts().size(), 1u);
}

// A peer played by the test: the listening handshake with `identity`, then
// the first chat text it receives.
Task<void> peer_once(std::shared_ptr<ByteStream> stream, const Identity* identity,
                     std::promise<Result<std::string>>* got) {
    NullSink quiet;
    auto established = co_await handshake_responder(*stream, *identity, kDirectLabel, quiet);
    if (!established) {
        got->set_value(fail(std::move(established.error())));
        co_return;
    }
    SharedRatchet ratchet(std::move(established->ratchet));
    got->set_value(co_await test::next_text(*stream, ratchet));
}

// Connects a page to a peer with `identity` listening on `address`, checks
// the outcome line, sends `texts`, and returns what the peer got first.
std::string chat_once(const WsServer& server, const std::string& address, const Identity& identity,
                      const std::function<void(PageClient&)>& check_outcome,
                      const std::vector<std::pair<std::string, std::string>>& texts) {
    std::promise<Result<std::string>> received;
    auto peer = received.get_future();
    test::LoopbackServer::Serve serve = [&identity, got = &received](std::shared_ptr<ByteStream> stream) {
        return peer_once(std::move(stream), &identity, got);
    };
    auto listening = test::LoopbackServer::start_on(server.executor(), std::move(serve), address);
    PageClient page(server.port());
    page.send("connect " + address);
    EXPECT_EQ(page.next(), "sys\nconnecting to " + address + " …");
    check_outcome(page);
    for (const auto& [text, answer] : texts) {
        page.send(text);
        if (!answer.empty()) {
            EXPECT_EQ(page.next(), answer);
        }
    }
    auto got = peer.get();
    page.drop();
    listening.stop_on(server.executor());
    return got ? *got : "error: " + got.error().message;
}

TEST(WsSession, ChangedKeyIsReportedAndAcceptedOnRequest) {
    WsServer server;
    const std::uint16_t port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const Identity first = generate_identity();
    const Identity second = generate_identity();

    auto is_new = [&](PageClient& page) { EXPECT_EQ(page.next(), new_contact_line(address)); };
    EXPECT_EQ(chat_once(server, address, first, is_new, {{"one", ""}}), "one");
    ASSERT_TRUE(update_contacts([&](ContactBook& book) { return book[address].verified = true; }));

    auto is_changed = [&](PageClient& page) {
        EXPECT_THAT(page.next(),
                    StartsWith("sys\n⚠ SECURITY: \"" + address + "\" is presenting a NEW identity key (was " +
                               short_fingerprint(first.public_key()) + ", now " +
                               short_fingerprint(second.public_key()) + ")." + std::string(GATED_SENTENCE)));
        EXPECT_THAT(page.next(), StartsWith(std::string(kSessionSafetyNumberEvent)));
        EXPECT_THAT(page.next(), StartsWith(std::string(kNewSafetyNumberEvent)));
    };
    const std::string accepted = "sys\n✓ Accepted — \"" + address +
                                 "\" is now pinned to the new key, but NOT verified. Compare the NEW safety number "
                                 "🛡️ to verify.";
    EXPECT_EQ(chat_once(server, address, second, is_changed, {{"__accept_key__", accepted}, {"two", ""}}), "two");
    const ContactBook book = load_contacts();
    ASSERT_TRUE(book.contains(address));
    EXPECT_EQ(book.at(address).key, second.public_key());
    EXPECT_FALSE(book.at(address).verified);
}

// A peer that answers the handshake with bytes that are no frame.
Task<void> garbage_peer(std::shared_ptr<ByteStream> stream) {
    const Bytes reply = to_bytes("HTTP/1.0 200 OK\r\n\r\n");
    (void)co_await stream->write_all(reply);
    stream->close();
}

// Each failing set-up: texts that are no command are passed over, the
// command's lines come in order, then the socket closes.
// The page's listen without an address is for a peer on this machine: it
// binds no address of the network.
TEST(WsSession, AListenWithoutAnAddressStaysOnLoopback) {
    WsServer server;
    PageClient page(server.port());
    page.send("listen");
    EXPECT_EQ(page.next(), "sys\nlistening on 127.0.0.1:9000 — share this address; waiting for a peer…");
}

TEST(WsSession, FailedSetUpsReportAndClose) {
    WsServer server;
    test::LoopbackServer::Serve serve = [](std::shared_ptr<ByteStream> stream) { return garbage_peer(stream); };
    auto garbage = test::LoopbackServer::start_on(server.executor(), std::move(serve));
    const std::string babbler = garbage.address();
    asio::io_context io;
    tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const std::string in_use = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    const std::string dead = "127.0.0.1:" + std::to_string(free_port());
    test::EnvScope env({{"WENDLAR_RELAY", "127.0.0.1:1"}, {"WENDLAR_TOR_BRIDGE", "not a bridge line"}});

    struct Case {
        std::string command;
        std::vector<std::string> lines;  // a line ending in "*" is a prefix
    } cases[] = {
        {"connect " + dead, {"sys\nconnecting to " + dead + " …", "sys\nconnect failed: *"}},
        {"connect " + babbler,
         {"sys\nconnecting to " + babbler + " …", "sys\nhandshake failed: unsupported wire version"}},
        {"listen " + in_use,
         {"sys\nlistening on " + in_use + " — share this address; waiting for a peer…", "sys\nlisten failed: *"}},
        {" dial   nobody-here ",
         {"sys\nresolving 'nobody-here' by identity via the relay…",
          "sys\ncould not resolve 'nobody-here' (unknown contact, no pairwise root, or no record)"}},
        // Refused before Tor starts: it would go to an exit as a host name.
        {"tor-connect   abc.onion", {"sys\ntor session failed: 'abc.onion' is not an onion address *"}},
    };
    for (const auto& c : cases) {
        PageClient page(server.port());
        for (const char* ignored : {"", "DIAL x", "dial", "listen\t127.0.0.1:1", "tor-listen now", "tor-x"})
            page.send(ignored);
        page.send_binary();
        page.send(c.command);
        for (const auto& line : c.lines) {
            if (line.ends_with('*')) {
                EXPECT_THAT(page.next(), StartsWith(line.substr(0, line.size() - 1)));
            } else {
                EXPECT_EQ(page.next(), line);
            }
        }
        EXPECT_EQ(page.next(), kClosed) << c.command;
    }
}

// Strict mode keeps the browser's direct modes from revealing the user's
// address: nothing is dialled or bound, and the step's failure line says why.
TEST(WsSession, StrictModeRefusesTheDirectModes) {
    WsServer server;
    asio::io_context io;
    tcp::acceptor peer(io, {asio::ip::address_v4::loopback(), 0});
    const std::string peer_address = "127.0.0.1:" + std::to_string(peer.local_endpoint().port());
    const std::string bind_address = "127.0.0.1:" + std::to_string(free_port());
    test::EnvScope env({{"WENDLAR_STRICT", "yes"}});

    const std::string hint = "' transport (fail-closed). Use the anonymous Tor path instead: tor-listen / tor-connect.";
    const std::pair<std::string, std::string> cases[] = {
        {"connect " + peer_address,
         "sys\nconnect failed: WENDLAR_STRICT is set: refusing the non-anonymous 'connect" + hint},
        {"listen " + bind_address,
         "sys\nlisten failed: WENDLAR_STRICT is set: refusing the non-anonymous 'listen" + hint},
    };
    for (const auto& [command, line] : cases) {
        PageClient page(server.port());
        page.send(command);
        EXPECT_EQ(page.next(), line);
        EXPECT_EQ(page.next(), kClosed) << command;
    }
    // A connection made to it would wait to be accepted.
    pollfd waiting{peer.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the peer was dialled";
}

// A connection to `port` that says nothing and reads until the listener
// drops it; `connected` is set once it is in, `dropped` once it is out.
Task<void> silent_peer(std::uint16_t port, std::promise<bool>* connected, std::promise<void>* dropped) {
    tcp::socket socket(runtime_executor());
    boost::system::error_code ec;
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
    connected->set_value(!ec);
    if (ec) co_return;
    std::array<char, 4096> buffer{};
    while (!ec) co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    dropped->set_value();
}

// The connecting side of a handshake to `port`, played by the test.
Task<void> initiator_once(std::uint16_t port, const Identity* identity, std::promise<Result<PublicKey>>* got) {
    tcp::socket socket(runtime_executor());
    boost::system::error_code ec;
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        got->set_value(fail(error_from(ec)));
        co_return;
    }
    std::shared_ptr<ByteStream> stream = wrap_socket(std::move(socket));
    NullSink quiet;
    auto established = co_await handshake_initiator(*stream, *identity, kDirectLabel, quiet);
    if (!established)
        got->set_value(fail(std::move(established.error())));
    else
        got->set_value(established->peer_identity);
}

// Whether something listens on `port` (without connecting to it, which a
// listener would take for a peer; connections on the port do not count).
bool listening(std::uint16_t port) {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v4(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind({asio::ip::address_v4::loopback(), port}, ec);
    return ec == asio::error::address_in_use;
}

// Waits up to 5 s for `listening(port)` to become `wanted`.
bool await_listening(std::uint16_t port, bool wanted) {
    for (int i = 0; i < 250; ++i) {
        if (listening(port) == wanted) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A browser listen drops a peer that holds up the handshake and goes on
// waiting; the next peer is served.
TEST(WsSession, AListenDropsAStalledPeerAndServesTheNext) {
    test::HandshakeDeadlineScope deadline(300ms);
    WsServer server;
    const std::uint16_t port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    PageClient page(server.port());
    page.send("listen " + address);
    EXPECT_EQ(page.next(), "sys\nlistening on " + address + " — share this address; waiting for a peer…");
    ASSERT_TRUE(await_listening(port, true));

    std::promise<bool> connected;
    std::promise<void> dropped;
    auto silent = connected.get_future();
    asio::co_spawn(server.executor(), silent_peer(port, &connected, &dropped), asio::detached);
    ASSERT_TRUE(silent.get());
    EXPECT_EQ(page.next(),
              "sys\nhandshake failed: the peer did not finish the handshake within 300 ms (it stopped "
              "while waiting for the peer's authenticated reply); connection dropped — still waiting "
              "for a peer…");
    EXPECT_EQ(dropped.get_future().wait_for(2s), std::future_status::ready);

    const Identity peer = generate_identity();
    std::promise<Result<PublicKey>> done;
    auto handshake = done.get_future();
    asio::co_spawn(server.executor(), initiator_once(port, &peer, &done), asio::detached);
    EXPECT_EQ(page.next(), new_contact_line(short_fingerprint(peer.public_key())));
    auto got = handshake.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, load_identity().public_key());
}

// A page that goes while its listen waits, for a peer or for a peer's
// handshake, ends the listen at once: the port is free again and whoever
// comes later is neither served nor pinned.
TEST(WsSession, APageThatGoesEndsItsListen) {
    WsServer server;
    const std::uint16_t port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::size_t contacts_before = load_contacts().size();
    for (const bool peer_waiting : {false, true}) {
        PageClient page(server.port());
        page.send("listen " + address);
        EXPECT_EQ(page.next(), "sys\nlistening on " + address + " — share this address; waiting for a peer…");
        ASSERT_TRUE(await_listening(port, true));
        std::promise<bool> connected;
        std::promise<void> dropped;
        if (peer_waiting) {
            auto silent = connected.get_future();
            asio::co_spawn(server.executor(), silent_peer(port, &connected, &dropped), asio::detached);
            ASSERT_TRUE(silent.get());
        }
        page.drop();
        EXPECT_TRUE(await_listening(port, false)) << "the listen outlives its page; peer waiting: " << peer_waiting;
        if (peer_waiting) {
            EXPECT_EQ(dropped.get_future().wait_for(2s), std::future_status::ready) << "its handshake goes on";
        }
        const Identity late = generate_identity();
        std::promise<Result<PublicKey>> done;
        auto handshake = done.get_future();
        asio::co_spawn(server.executor(), initiator_once(port, &late, &done), asio::detached);
        EXPECT_FALSE(handshake.get()) << "a peer reached a listen whose page had gone";
    }
    EXPECT_EQ(load_contacts().size(), contacts_before);
}

Task<void> deposit_on(RelayTarget target, Bytes blob, std::promise<Result<void>>* done) {
    done->set_value(co_await relay_deposit(std::move(target), std::move(blob)));
}

// A dial takes the contact's newest directory record from the relay: an
// onion address wins over a direct one, a direct one becomes a connect
// whose peer is checked against the dialled contact's pin (a match is that
// contact, with its history; someone else answering is the contact's
// changed key); a record without addresses ends the session.
TEST(WsSession, DialGoesWhereTheDirectoryRecordSays) {
    test::ScratchDir scratch;
    test::RelayProcess relay({scratch.path().string()});
    ASSERT_TRUE(relay.started()) << relay.err();
    test::EnvScope env({{"WENDLAR_RELAY", relay.address()},
                        {"WENDLAR_RELAY_POW", "0"},
                        {"WENDLAR_RELAY_KEY", std::nullopt},
                        {"WENDLAR_TOR_BRIDGE", "not a bridge line"}});
    WsServer server;

    // Publishes `entries` for a new contact `name`, as that contact would.
    auto publish = [&](const std::string& name, const Identity& contact, std::vector<DirectoryEntry> entries) {
        const Key32 root = random_secret<32>();
        ASSERT_TRUE(update_contacts([&](ContactBook& book) {
            Contact c;
            c.key = contact.public_key();
            c.has_root = true;
            c.root = root;
            book[name] = c;
            return true;
        }));
        const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
        const std::uint64_t hour = now / kDirectoryEpochSecs;
        auto sealed = seal_directory_record(root, contact, now, now + 3600, entries, hour);
        ASSERT_TRUE(sealed);
        RelayTarget target;
        target.relay = relay.address();
        target.token = directory_locator(root, contact.public_key(), hour);
        target.pow_bits = 0;
        std::promise<Result<void>> done;
        auto deposited = done.get_future();
        asio::co_spawn(server.executor(), deposit_on(target, sealed->sealed, &done), asio::detached);
        auto r = deposited.get();
        ASSERT_TRUE(r) << r.error().chain();
    };

    const std::string tag = to_hex(random_array<3>());
    const std::uint16_t port = free_port(), other_port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string other_address = "127.0.0.1:" + std::to_string(other_port);
    const Identity direct_peer = generate_identity();
    const Identity genuine = generate_identity(), stranger = generate_identity();
    publish("direct-" + tag, direct_peer, {{DirectoryEntryKind::Direct, address}});
    // A record that sends the dial to someone else's listener.
    publish("misled-" + tag, genuine, {{DirectoryEntryKind::Direct, other_address}});
    ASSERT_TRUE(update_contacts([&](ContactBook& book) { return book["misled-" + tag].verified = true; }));
    publish("both-" + tag, generate_identity(),
            {{DirectoryEntryKind::Direct, "192.0.2.1:9"}, {DirectoryEntryKind::Onion, "abc.onion"}});
    publish("none-" + tag, generate_identity(), {});
    const std::size_t contacts = load_contacts().size();

    // Dials `name`, whose record leads to a peer with `identity` on `at`;
    // checks the lines up to the outcome and sends `text` (none: nothing).
    auto dial_once = [&](const std::string& name, std::uint16_t at, const Identity& identity,
                         const std::function<void(PageClient&)>& check_outcome, const std::string& text) {
        std::promise<Result<std::string>> received;
        auto peer = received.get_future();
        const std::string target = "127.0.0.1:" + std::to_string(at);
        test::LoopbackServer::Serve serve = [&identity, got = &received](std::shared_ptr<ByteStream> stream) {
            return peer_once(std::move(stream), &identity, got);
        };
        auto listening = test::LoopbackServer::start_on(server.executor(), std::move(serve), target);
        PageClient page(server.port());
        page.send("dial  " + name + " ");
        EXPECT_EQ(page.next(), "sys\nresolving '" + name + "' by identity via the relay…");
        EXPECT_EQ(page.next(), "sys\nresolved '" + name + "' → connect " + target);
        EXPECT_EQ(page.next(), "sys\nconnecting to " + target + " …");
        check_outcome(page);
        if (!text.empty())
            page.send(text);
        else
            page.drop();
        auto got = peer.get();
        listening.stop_on(server.executor());
        return got ? *got : std::string();
    };
    EXPECT_EQ(dial_once(
                  "direct-" + tag, port, direct_peer,
                  [&](PageClient& page) {
                      EXPECT_EQ(page.next(),
                                "sys\n✓ connected to \"direct-" + tag +
                                    "\" — pinned, but NOT yet verified. Compare the safety number 🛡️ "
                                    "before trusting.");
                  },
                  "hello by name"),
              "hello by name");
    // The text is recorded once it went, which may be after the peer read it.
    for (int i = 0; i < 250 && load_history("direct-" + tag).value().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(load_history("direct-" + tag).value().size(), 1u);
    EXPECT_EQ(load_history("direct-" + tag).value()[0].text, "hello by name");

    dial_once(
        "misled-" + tag, other_port, stranger,
        [&](PageClient& page) {
            EXPECT_THAT(page.next(),
                        StartsWith("sys\n⚠ SECURITY: \"misled-" + tag + "\" is presenting a NEW identity key (was " +
                                   short_fingerprint(genuine.public_key()) + ", now " +
                                   short_fingerprint(stranger.public_key()) + ")." + std::string(GATED_SENTENCE)));
            EXPECT_THAT(page.next(), StartsWith(std::string(kSessionSafetyNumberEvent)));
            EXPECT_THAT(page.next(), StartsWith(std::string(kNewSafetyNumberEvent)));
        },
        "");
    // Nobody new was pinned, and the dialled contact keeps its key.
    const ContactBook book = load_contacts();
    EXPECT_EQ(book.size(), contacts);
    EXPECT_EQ(book.at("misled-" + tag).key, genuine.public_key());
    EXPECT_TRUE(book.at("misled-" + tag).verified);
    struct Case {
        std::string name;
        std::vector<std::string> lines;  // then the socket closes
    } cases[] = {
        {"both-" + tag,
         {"resolved 'both-" + tag + "' → tor-connect abc.onion",
          "tor session failed: 'abc.onion' is not an onion address "}},
        {"none-" + tag, {"resolved 'none-" + tag + "', but no usable address for this build"}},
    };
    for (const auto& c : cases) {
        PageClient page(server.port());
        page.send("dial " + c.name);
        EXPECT_EQ(page.next(), "sys\nresolving '" + c.name + "' by identity via the relay…");
        for (const auto& line : c.lines) EXPECT_THAT(page.next(), StartsWith("sys\n" + line)) << c.name;
        EXPECT_EQ(page.next(), kClosed) << c.name;
    }
}

}  // namespace
}  // namespace wendlar
