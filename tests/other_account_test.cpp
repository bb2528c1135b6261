// Another account on the same machine meets the user's running browser
// interface, which it can reach on loopback like everyone, and the files
// the user starts the program beside: it gets nothing and plants nothing.
#include "support/other_account.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../client/src/testsupport/loopback.hpp"
#include "support/gui_sign_in.hpp"
#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

namespace fs = std::filesystem;

// The status of the interface's reply to `request` on 127.0.0.1:port, 0 when none came.
int status_of(int port, const std::string& request) {
    const std::string head = wendlar::test::raw_exchange(port, request, wendlar::test::ReadTo::Head);
    return head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
}

using Snapshot = std::map<std::string, std::string>;

// Every regular file under `dir` with its content.
Snapshot snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        files[entry.path().string()] = s.str();
    }
    return files;
}

// The files added, removed or changed from `before` to `after`, one a line.
std::string changes(const Snapshot& before, const Snapshot& after) {
    std::string out;
    for (const auto& [path, content] : after) {
        const auto was = before.find(path);
        if (was == before.end())
            out += "added " + path + "\n";
        else if (was->second != content)
            out += "changed " + path + "\n";
    }
    for (const auto& [path, content] : before)
        if (!after.contains(path)) out += "removed " + path + "\n";
    return out;
}

struct Call {
    const char* method;
    const char* target;
    const char* body;
};

// Every route of the interface, with bodies that would change something.
constexpr Call kCalls[] = {
    {"GET", "/", ""},
    {"GET", "/favicon.svg", ""},
    {"GET", "/api/whoami", ""},
    {"GET", "/api/firstrun", ""},
    {"POST", "/api/firstrun/ack", ""},
    {"GET", "/api/poll-delay", ""},
    {"GET", "/api/config", ""},
    {"GET", "/api/ui-status", ""},
    {"GET", "/api/tor-status", ""},
    {"POST", "/api/config/relay", "relay=127.0.0.1:1\n"},
    {"GET", "/api/update-check", ""},
    {"GET", "/api/contacts", ""},
    {"POST", "/api/invite/create", ""},
    {"GET", "/api/invite/qr?d=ab12", ""},
    {"POST", "/api/invite/request", "127.0.0.1:1\nab12\nmallory"},
    {"POST", "/api/invite/accept", "127.0.0.1:1"},
    {"POST", "/api/offline/send", "alice\n1\nhello"},
    {"POST", "/api/offline/poll", ""},
    {"POST", "/api/media/send", "x"},
    {"GET", "/api/media/0123", ""},
    {"POST", "/api/history", "alice"},
    {"POST", "/api/search", "a"},
    {"POST", "/api/message/delete", "alice\n1\n1\nhello"},
    {"POST", "/api/window", "1280 800 0 0"},
    {"POST", "/api/sas", "alice"},
    {"POST", "/api/verify", "alice"},
    {"POST", "/api/contact/remove", "alice"},
    {"POST", "/api/disappear/get", "alice"},
    {"POST", "/api/disappear/set", "alice\n60"},
    {"POST", "/api/rotate", "127.0.0.1:1"},
    {"POST", "/api/rotate/check", "127.0.0.1:1"},
    {"POST", "/api/session", "key=0000000000000000000000000000000000000000000000000000000000000000"},
};

RunOptions gui_options(const TempDir& dir, int port, int update_port) {
    const std::string bin = dir / "bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    RunOptions o;
    o.args = {"gui", "127.0.0.1:" + std::to_string(port)};
    o.env = isolated_env(dir);
    o.env["PATH"] = bin + ":/usr/bin:/bin";
    o.env["WENDLAR_UPDATE_URL"] = "http://127.0.0.1:" + std::to_string(update_port) + "/v.json";
    o.cwd = dir.path();
    return o;
}

// Another account forges the page's origin, guesses a cookie and asks every
// route and the WebSocket: each is refused before anything happens, and the
// data directory (where the interface's key is) stays closed to it.
TEST(OtherAccount, GetsNothingFromARunningInterface) {
    auto account = OtherAccount::make();
    if (!account) GTEST_SKIP() << "no other account for this test: " << account.error();
    TempDir dir;
    // Never accepted from: a connection to it waits in its queue, where the test sees it.
    const LoopbackListener update_server;
    const int port = free_port();
    LiveProcess gui = start_client(gui_options(dir, port, update_server.port()));
    ASSERT_TRUE(gui.wait_out("(close this window to quit)")) << gui.err();
    const std::string data = dir / "data";
    const auto before = snapshot(data);

    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const std::string forged = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
                               "\r\nCookie: wendlar-" + std::to_string(port) + "=" + std::string(64, '0') + "\r\n";
    const std::string seen = account->run([&] {
        std::string out;
        if (::opendir(data.c_str()) != nullptr || errno != EACCES) out += "the data directory opens\n";
        for (const Call& c : kCalls) {
            const std::string body = c.body;
            const std::string request = std::string(c.method) + " " + c.target + " HTTP/1.1\r\n" + forged +
                                        "Content-Length: " + std::to_string(body.size()) +
                                        "\r\nConnection: close\r\n\r\n" + body;
            out += std::string(c.method) + " " + c.target + " " + std::to_string(status_of(port, request)) + "\n";
        }
        const std::string upgrade = "GET /ws HTTP/1.1\r\n" + forged +
                                    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        out += "WS /ws " + std::to_string(status_of(port, upgrade)) + "\n";
        return out;
    });

    std::string refused;
    for (const Call& c : kCalls) refused += std::string(c.method) + " " + c.target + " 401\n";
    refused += "WS /ws 401\n";
    EXPECT_EQ(seen, refused);
    EXPECT_EQ(changes(before, snapshot(data)), "") << "the other account changed the profile";
    EXPECT_FALSE(update_server.take_waiting()) << "the other account made the interface check for updates";
    gui.kill();
}

// A file or directory planted as the other account (or, with `owner` 0,
// as this user) with `mode`.
void plant(const std::string& path, const std::string& content, uid_t owner, gid_t group, mode_t mode) {
    if (content == "/") {
        fs::create_directory(path);
    } else {
        std::ofstream(path, std::ios::binary) << content;
    }
    ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The user starts the program in a directory every account may write to
// (mode 1777, like /tmp): what the other account left there, and what
// others could have changed, is neither read as settings nor carried into
// the data directory; the user's own files are, and end up private.
TEST(OtherAccount, ItsFilesBesideTheProgramAreNotTaken) {
    auto account = OtherAccount::make();
    if (!account) GTEST_SKIP() << "no other account for this test: " << account.error();
    TempDir dir;
    const std::string shared = dir / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const std::string relay = "relay=planted.example:7\nbridge=obfs4 192.0.2.9:443 cert=x\n";
    const uid_t them = account->uid(), me = ::geteuid();
    const gid_t their_group = account->gid(), my_group = ::getegid();
    plant(shared + "/wendlar.conf", relay, them, their_group, 0644);
    plant(shared + "/wendlar-user.conf", relay, them, their_group, 0644);
    plant(shared + "/wendlar-tor-listen", "/", them, their_group, 0755);
    plant(shared + "/wendlar-tor-listen/hs_ed25519_secret_key", "planted key", them, their_group, 0600);
    plant(shared + "/wendlar-default-window.bin", "1280 800 0 0", me, my_group, 0666);
    plant(shared + "/wendlar-tor-connect", "/", me, my_group, 0700);
    plant(shared + "/wendlar-tor-connect/state", "planted state", them, their_group, 0600);
    // The user's own, with modes others could read.
    plant(shared + "/wendlar-default-firstrun.bin", "1", me, my_group, 0644);
    plant(shared + "/wendlar-tor-relay", "/", me, my_group, 0755);
    plant(shared + "/wendlar-tor-relay/state", "own state", me, my_group, 0644);

    RunOptions o;
    o.args = {"invite-create"};
    o.env = isolated_env(dir);
    o.cwd = shared;
    const RunResult r = run_client(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("706c616e7465642e6578616d706c65"), std::string::npos)  // "planted.example" in hex
        << "the invite carries the other account's relay";

    const std::string theirs = "belongs to another account (uid " + std::to_string(them) + ")";
    const std::string not_moved = "; it is not moved into the data directory\n";
    for (const std::string& line :
         {"warning: the configuration file wendlar.conf " + theirs + "; its settings are not used\n",
          "warning: " + shared + "/wendlar-user.conf " + theirs + not_moved,
          "warning: " + shared + "/wendlar-tor-listen " + theirs + not_moved,
          "warning: " + shared + "/wendlar-tor-connect/state " + theirs + not_moved,
          "warning: " + shared + "/wendlar-default-window.bin can be written by other accounts (mode 0666)" +
              not_moved})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "in:\n" << r.err;

    const std::string data = dir / "data";
    for (const char* left : {"wendlar.conf", "wendlar-user.conf", "wendlar-tor-listen/hs_ed25519_secret_key",
                             "wendlar-default-window.bin", "wendlar-tor-connect/state"}) {
        EXPECT_TRUE(fs::exists(shared + "/" + left)) << left;
        EXPECT_FALSE(fs::exists(data + "/" + left)) << left;
    }
    EXPECT_FALSE(fs::exists(shared + "/wendlar-default-firstrun.bin"));
    EXPECT_EQ(mode_of(data + "/wendlar-default-firstrun.bin"), 0600u);
    EXPECT_EQ(mode_of(data + "/wendlar-tor-relay"), 0700u);
    EXPECT_EQ(mode_of(data + "/wendlar-tor-relay/state"), 0600u);
}

}  // namespace
}  // namespace wendlar::test
