// Another account on this machine for a test: made with useradd, removed
// when the object goes; code run as it in a child process.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace wendlar::test {

class OtherAccount {
public:
    // The account, or why none could be made (the tests then skip).
    static std::expected<OtherAccount, std::string> make() {
        if (::geteuid() != 0) return std::unexpected("making another account needs root");
        remove_left_over();
        const std::string name = std::string(kPrefix) + std::to_string(::getpid());
        RunOptions o;
        o.args = {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name};
        o.timeout = std::chrono::seconds(30);
        RunResult r;
        // Status 10: another useradd holds the password file's lock.
        for (int attempt = 0; attempt < 50; ++attempt) {
            r = run_process("/usr/sbin/useradd", o);
            if (r.status != 10) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (r.status != 0)
            return std::unexpected("useradd " + name + " failed (" + std::to_string(r.status) + "): " + r.err);
        const passwd* pw = ::getpwnam(name.c_str());
        if (pw == nullptr) return std::unexpected("useradd made " + name + " but it cannot be looked up");
        return OtherAccount(name, pw->pw_uid, pw->pw_gid);
    }

    OtherAccount(OtherAccount&& other) noexcept : name_(std::move(other.name_)), uid_(other.uid_), gid_(other.gid_) {
        other.name_.clear();
    }
    OtherAccount& operator=(OtherAccount&&) = delete;
    ~OtherAccount() {
        if (!name_.empty()) remove(name_);
    }

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Runs `body` in a child process that has this account's identity (no
    // supplementary groups) and returns the text it returned. The test
    // process runs no other thread, so the child may do anything.
    std::string run(const std::function<std::string()>& body) const {
        int fds[2];
        if (::pipe(fds) != 0) return "<no pipe>";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::string out = "<could not take the account's identity>";
            if (::setgroups(0, nullptr) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0) out = body();
            for (std::size_t at = 0; at < out.size();) {
                const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        return out;
    }

private:
    static constexpr std::string_view kPrefix = "wendlar-t";

    static void remove(const std::string& name) {
        RunOptions o;
        o.args = {name};
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (run_process("/usr/sbin/userdel", o).status != 10) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The accounts of test processes that ended before they could remove theirs.
    static void remove_left_over() {
        std::vector<std::string> gone;
        ::setpwent();
        while (const passwd* pw = ::getpwent()) {
            const std::string_view name = pw->pw_name;
            if (!name.starts_with(kPrefix)) continue;
            const std::string pid(name.substr(kPrefix.size()));
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) gone.emplace_back(name);
        }
        ::endpwent();
        for (const auto& name : gone) remove(name);
    }

    OtherAccount(std::string name, uid_t uid, gid_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}
    std::string name_;
    uid_t uid_;
    gid_t gid_;
};

}  // namespace wendlar::test
