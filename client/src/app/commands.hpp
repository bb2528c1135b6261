// The handlers of the command words, all defined in this folder: the bodies
// here call into the modules below; app/cli.cpp maps the words to them.
#pragma once

#include <optional>
#include <string>

#include "wendlar/core/error.hpp"

namespace wendlar {

using CommandResult = Result<void>;

// Browser interface.
CommandResult cmd_gui(const std::string& bind_addr);

// Live sessions.
CommandResult cmd_listen(const std::string& bind_addr);
// `dialled`: the contact whose address a dial resolved; the peer is then
// checked against that contact's pin and the chat kept under its name.
CommandResult cmd_connect(const std::string& peer_addr, const std::string& message,
                          const std::optional<std::string>& dialled = std::nullopt);
CommandResult cmd_tor_listen();
CommandResult cmd_tor_connect(const std::string& onion_addr, const std::string& message,
                              const std::optional<std::string>& dialled = std::nullopt);

// Local store. whoami and contacts report their own outcomes; the others
// fail for a name that is no contact.
void cmd_whoami();
void cmd_contacts();
CommandResult cmd_history(const std::string& contact);
CommandResult cmd_verify(const std::string& contact);
CommandResult cmd_remove(const std::string& contact);

// Relay server: the whole `relay` row (settings and server).
CommandResult cmd_relay(const std::string& bind_addr);

// Relay-based commands.
CommandResult cmd_send(const std::string& relay, const std::string& passphrase, const std::string& message);
CommandResult cmd_recv(const std::string& relay, const std::string& passphrase);
CommandResult cmd_dir_publish(const std::string& relay, const std::string& onion,
                              const std::optional<std::string>& direct);
CommandResult cmd_dir_lookup(const std::string& relay, const std::string& contact);
CommandResult cmd_dial(const std::string& relay, const std::string& contact);
CommandResult cmd_invite_create();
CommandResult cmd_invite_request(const std::string& relay, const std::string& invite, const std::string& name);
CommandResult cmd_invite_accept(const std::string& relay);
CommandResult cmd_rotate(const std::string& relay);
CommandResult cmd_rotate_check(const std::string& relay);
CommandResult cmd_offline_send(const std::string& relay, const std::string& contact, const std::string& message,
                               bool force);
CommandResult cmd_offline_poll(const std::string& relay);

// Start-up steps run before the dispatch for every command but `relay`.
// Each ends the process itself (status 2) when it cannot go on.
void run_migration();
void init_storage_key();

}  // namespace wendlar
