// The terminal side of the directory: what `dir-publish`, `dir-lookup` and
// `dial` print, and where `dial` goes on from a lookup.
#pragma once

#include <string>
#include <vector>

#include "chat/output.hpp"
#include "dir_client/directory.hpp"

namespace wendlar {

// The lines `dir-lookup` prints for the outcome of looking up `contact`.
std::string lookup_report(const std::string& contact, const DirectoryLookup& lookup);

// What `dial` does after the lookup: print `text`, then (unless the road is
// None) run the chat of `tor-connect` or `connect` with `address`, checking
// whoever answers against the dialled contact's pin.
struct DialPlan {
    enum class Road { None, Tor, Direct };
    Road road = Road::None;
    std::string address;
    std::string text;
};
DialPlan dial_plan(const std::string& contact, const DirectoryLookup& lookup);

// The entries `dir-publish` publishes: the onion address, then the direct one.
std::vector<DirectoryEntry> publish_entries(const std::string& onion, const std::optional<std::string>& direct);

// Publishes and prints the outcome (the proof-of-work notice comes before).
Task<Result<void>> print_dir_publish(std::string relay, std::vector<DirectoryEntry> entries, LineSink& out);

}  // namespace wendlar
