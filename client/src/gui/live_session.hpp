// One browser socket, one live chat: the socket's first recognised command
// is carried out (dial a contact by identity, connect or listen over direct
// TCP, or either over Tor), the peer is pinned and the chat runs until the
// socket or the chat ends. Every step is reported to the page as a "sys"
// line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "chat/handshake_driver.hpp"
#include "gui/page_socket.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar {

inline constexpr std::string_view DEFAULT_GUI_LISTEN_BIND = "127.0.0.1:9000";
inline constexpr std::string_view GUI_DIRECT_LABEL = kDirectGuiLabel;

// The page's text as a command, trimmed (Unicode white space included); none
// when it is not one of: "dial <name>", "connect <addr>", "listen",
// "listen <addr>", "tor-connect <onion>", "tor-listen".
std::optional<std::string> recognise_command(std::string_view text);

std::string sys_no_relay_message();
std::optional<std::string> trim_arg(std::optional<std::string_view> text);
std::optional<std::string> onion_dial_command(std::optional<std::string> onion);
std::optional<std::string> direct_dial_command(std::optional<std::string> onion_command,
                                               std::optional<std::string> direct);

// The onion argument of a "tor-" command: the trimmed text after
// "tor-connect ", which may be empty (a directory record with a blank onion
// address) and still means the connect role; none only for "tor-listen".
std::optional<std::string> tor_onion_argument(std::string_view command);

// Runs the socket's session: loads the identity first (a new profile gets
// one), waits for a command, runs it. Returns when the session is over; the
// caller then closes the socket and joins `background`, which holds the
// tasks that may outlive the session: the page's reader (it ends with the
// socket) and the publishing of a listener's address.
Task<void> ws_session(PageSenderPtr page_out, PageReceiverPtr page_in, std::shared_ptr<TaskGroup> background);

}  // namespace wendlar
