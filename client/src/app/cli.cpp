/*
 * Turns the command line into one handler call and the handler's outcome into the process exit
 * code. The arguments are checked for UTF-8 and copied, then the profile and storage are set up
 * for commands that need them, and a table lookup picks the handler and checks its operand count.
 * Handlers report failure through a result, which becomes exit code 1, or by throwing, which is
 * caught at the outermost level. Usage errors and a bad profile name exit with 2, internal
 * failures with 101.
 */
#include "app/cli.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/print.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// The included file has to expand to a string literal, since it is the initializer itself. The
// view then stays valid for the whole run.
const std::string_view kUsageText =
#include "app/usage.inc"
    ;

namespace {

using Args = std::vector<std::string>;

// min_argc counts the program name and the command word too, so "send" with its three operands
// needs 5. Handlers index up to min_argc - 1 unchecked; anything beyond that is optional and needs
// its own size test.
struct CommandRow {
    std::string_view word;
    std::size_t min_argc;
    std::function<CommandResult(const Args&)> run;
};

// Adapts a handler without a result: it reports its own outcome.
template <class F>
CommandResult no_result(F&& f) {
    f();
    return {};
}

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> rows = {
        {"gui", 2, [](const Args& a) { return cmd_gui(a.size() >= 3 ? a[2] : "127.0.0.1:8090"); }},
        {"listen", 3, [](const Args& a) { return cmd_listen(a[2]); }},
        {"connect", 3, [](const Args& a) { return cmd_connect(a[2], a.size() >= 4 ? a[3] : ""); }},
        {"tor-listen", 2, [](const Args&) { return cmd_tor_listen(); }},
        {"tor-connect", 3, [](const Args& a) { return cmd_tor_connect(a[2], a.size() >= 4 ? a[3] : ""); }},
        {"whoami", 2, [](const Args&) { return no_result([] { cmd_whoami(); }); }},
        {"contacts", 2, [](const Args&) { return no_result([] { cmd_contacts(); }); }},
        {"history", 3, [](const Args& a) { return cmd_history(a[2]); }},
        {"verify", 3, [](const Args& a) { return cmd_verify(a[2]); }},
        {"remove", 3, [](const Args& a) { return cmd_remove(a[2]); }},
        {"relay", 3, [](const Args& a) { return cmd_relay(a[2]); }},
        {"send", 5, [](const Args& a) { return cmd_send(a[2], a[3], a[4]); }},
        {"recv", 4, [](const Args& a) { return cmd_recv(a[2], a[3]); }},
        {"dir-publish", 4,
         [](const Args& a) {
             // Without a fifth argument this stays nullopt, so the handler can tell "not given"
             // from an empty string.
             std::optional<std::string> direct;
             if (a.size() >= 5) direct = a[4];
             return cmd_dir_publish(a[2], a[3], direct);
         }},
        {"dir-lookup", 4, [](const Args& a) { return cmd_dir_lookup(a[2], a[3]); }},
        {"dial", 4, [](const Args& a) { return cmd_dial(a[2], a[3]); }},
        {"invite-create", 2, [](const Args&) { return cmd_invite_create(); }},
        {"invite-request", 5, [](const Args& a) { return cmd_invite_request(a[2], a[3], a[4]); }},
        {"invite-accept", 3, [](const Args& a) { return cmd_invite_accept(a[2]); }},
        {"rotate", 3, [](const Args& a) { return cmd_rotate(a[2]); }},
        {"rotate-check", 3, [](const Args& a) { return cmd_rotate_check(a[2]); }},
        {"offline-send", 5, [](const Args& a) { return cmd_offline_send(a[2], a[3], a[4], has_force_no_pcs_flag(a)); }},
        {"offline-poll", 3, [](const Args& a) { return cmd_offline_poll(a[2]); }},
    };
    return rows;
}

int finish(const CommandResult& result) {
    if (result) return 0;
    print_err(fmt::format("error: {}\n", result.error().message));
    return 1;
}

constexpr std::string_view kForceNoPcsFlag = "--force-no-pcs";

// Needs args[1] to exist; run_command has already handled the call without a command word.
int dispatch(const Args& args) {
    for (const auto& row : command_table()) {
        if (args[1] != row.word) continue;
        // The flag may stand anywhere: the operands are what is left (but a
        // flag last, where the message is missing, is the message), and the
        // flag follows them for the handler to see.
        Args operands = args;
        const bool flagged = row.word == "offline-send" && std::erase(operands, kForceNoPcsFlag) > 0;
        // For "offline-send A B --force-no-pcs" the erase leaves 4 operands, one short of 5, so
        // the flag text goes back in as the message. With "offline-send --force-no-pcs A B hi" 5
        // remain and nothing is restored.
        if (flagged && operands.size() + 1 == row.min_argc && args.back() == kForceNoPcsFlag)
            operands.emplace_back(kForceNoPcsFlag);
        // Must come before the handler runs, because the table's lambdas read their required
        // operands without checking.
        if (operands.size() < row.min_argc) print_usage_and_exit();
        if (flagged) operands.emplace_back(kForceNoPcsFlag);
        return finish(row.run(operands));
    }
    print_usage_and_exit();
}

// Help is answered before any profile or storage work. The relay skips that setup as well, while
// an unknown command word goes through it before dispatch prints the usage.
int run_command(const Args& args) {
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
        print_out(std::string(kUsageText) + "\n");
        return 0;
    }
    const bool is_relay = args.size() >= 2 && args[1] == "relay";
    if (!is_relay) {
        // Checked ahead of the data directory, migration and key steps, so a rejected name stops
        // the run before any of them.
        if (auto problem = profile_name_problem()) {
            print_err(fmt::format("error: {}\n", *problem));
            return 2;
        }
        resolve_data_dir();
        run_migration();
        init_storage_key();
        if (args.size() == 1) return finish(cmd_gui("127.0.0.1:8090"));
    }
    return dispatch(args);
}

}  // namespace

// Must not return: dispatch relies on it to stop short operand lists and has no return value after
// its loop.
void print_usage_and_exit() {
    print_err(std::string(kUsageText) + "\n");
    std::exit(2);
}

bool has_force_no_pcs_flag(std::span<const std::string> args) {
    for (const auto& a : args)
        if (a == kForceNoPcsFlag) return true;
    return false;
}

int run_main(int argc, char** argv) {
    // Writes to a closed socket or pipe return EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);

    Args args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        std::string a(argv[i]);
        // Reports the argument's position rather than its bytes, which could not be printed as
        // valid text.
        if (!is_valid_utf8(a)) {
            std::fprintf(stderr, "internal failure: argument %d is not valid UTF-8\n", i);
            return 101;
        }
        args.push_back(std::move(a));
    }
    // With argc 0 a placeholder name brings the size to 1, which run_command treats as a start
    // without a command and opens the GUI.
    if (args.empty()) args.emplace_back("wendlar-client");

    // The one place an internal failure (Fatal) ends up: it ends the process.
    try {
        return run_command(args);
    } catch (const FileFailure& e) {
        // Pushes out buffered normal output first, so that it comes before the error message when
        // both go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        // No allocation here: the failure may be the memory running out.
        std::fflush(stdout);
        std::fprintf(stderr, "internal failure: %s\n", e.what());
    }
    return 101;
}

}  // namespace wendlar
