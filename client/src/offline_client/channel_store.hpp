// Where a contact's offline channel lives: one sealed profile file named by
// the two identity keys, loaded and saved whole while the contact's lock and
// the channel's file lock are held.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/offline.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// The own short fingerprint without its spaces: 16 lower-case hex digits.
std::string offline_owner_text(const PublicKey& own_key);

// profile_file_path("offline-{owner}-{contact fingerprint without spaces}").
std::string offline_channel_path(std::string_view owner, const PublicKey& contact_key);

// The OS lock of one channel file (its ".lock" file), which orders every
// process of the profile and every thread of this one across load, change
// and save. Taken after the contact's key_lock; a wait for another holder
// runs on the pool for blocking work.
Task<Result<FileLock>> lock_offline_channel(std::string owner, PublicKey contact_key);

// The locks of several channel files (owner text, contact key), taken in
// the order of their paths, so that two holders of several never wait for
// each other.
Task<Result<std::vector<FileLock>>> lock_offline_channels(std::vector<std::pair<std::string, PublicKey>> channels);

// The stored channel. Only a missing file starts a new one from the pairwise
// root, and only while `own_key` is still the profile's identity and the
// book still pins `contact_key` with that root: a process that lost a race
// with a rotation must not start the chain again under keys already used.
// A file that cannot be read, opened or decoded is an error naming it, and
// the file is left exactly as it is, so that every later send and poll for
// the contact is refused too until the user restores or removes it.
Result<OfflineChannel> load_offline_channel(const Key32& root, const PublicKey& own_key, const PublicKey& contact_key,
                                            std::string_view owner);

// Seals the channel's stored form and writes it whole; the write's error.
Result<void> save_offline_channel(const OfflineChannel& channel, std::string_view owner, const PublicKey& contact_key);

// Carries the channel of (`from_own`, `from_contact`) over to the file name
// of changed identity keys (`to_own`, `to_contact`): the chain state, the
// prekey secrets and the outbox go with it, the envelopes still queued are
// sealed again under the new own key's envelope key, and the contact's
// prekeys kept for sending are dropped when its key changed. With nothing
// stored under the old name, the new name gets the channel the old keys
// begin, since the contact's side keeps (or will start) exactly that. A
// file that does not open is carried over as it is. The caller holds the
// locks of both files. A file that already exists under the new name is
// never replaced (an error).
Result<void> move_offline_channel(const Key32& root, const PublicKey& from_own, const PublicKey& from_contact,
                                  const PublicKey& to_own, const PublicKey& to_contact);

}  // namespace wendlar
