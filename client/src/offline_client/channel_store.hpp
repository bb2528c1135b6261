// Where a contact's offline channel lives: one sealed profile file named by
// the two identity keys, loaded and saved whole while the contact's lock is
// held.
#pragma once

#include <string>
#include <string_view>

#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/offline.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// The own short fingerprint without its spaces: 16 lower-case hex digits.
std::string offline_owner_text(const PublicKey& own_key);

// profile_file_path("offline-{owner}-{contact fingerprint without spaces}").
std::string offline_channel_path(std::string_view owner, const PublicKey& contact_key);

// The stored channel, or a new one from the pairwise root when there is no
// file. A file that cannot be read, opened or decoded is moved aside (to its
// path with ".unreadable-{unix seconds}" appended, with a warning on standard
// error) and the channel starts anew; the error is returned only when the
// file cannot be moved aside, so that nothing overwrites it.
Result<OfflineChannel> load_offline_channel(const Key32& root, const PublicKey& own_key, const PublicKey& contact_key,
                                            std::string_view owner);

// Seals the channel's stored form and writes it whole; the write's error.
Result<void> save_offline_channel(const OfflineChannel& channel, std::string_view owner, const PublicKey& contact_key);

}  // namespace wendlar
