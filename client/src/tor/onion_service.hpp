// An onion service of a TorClient: its stable address (its key is kept in the
// role's state directory), its publication status and its incoming streams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

inline constexpr std::uint16_t ONION_PORT = 9999;

// State of one part of a running onion service.
enum class OnionComponentState {
    shutdown,
    bootstrapping,
    degraded_reachable,
    degraded_unreachable,
    running,
    recovering,
    broken,
};

// The two parts whose state says whether peers can reach the service.
struct OnionServiceStatus {
    OnionComponentState introduction_points = OnionComponentState::bootstrapping;
    OnionComponentState descriptor_publication = OnionComponentState::bootstrapping;

    // Both parts running or degraded but reachable.
    bool ready() const;
};

// A nickname tor can keep a service's key under: 1 to 64 characters of
// ASCII letters, digits, "-" and "_", not starting with "-".
bool is_valid_onion_nickname(std::string_view nickname);

// The file that keeps the key of the service `nickname` in a state directory.
std::string onion_key_path(const std::string& state_dir, std::string_view nickname);

class OnionServiceImpl;

class OnionService {
public:
    explicit OnionService(std::shared_ptr<OnionServiceImpl> impl);
    OnionService(OnionService&&) noexcept;
    OnionService& operator=(OnionService&&) noexcept;
    // Removes the service from tor and stops accepting.
    ~OnionService();

    // "<56 base-32 characters>.onion"; known as soon as the service runs.
    std::optional<std::string> onion_address() const;

    // The next change of the service's status; none once the service has
    // stopped (its tor child ended) and no further status will come.
    Task<std::optional<OnionServiceStatus>> next_status();

    // Accepts the incoming streams (peers that reached port ONION_PORT), as
    // `handlers` say (a stream comes without a peer's address), until the
    // service stops; after a failed accept it pauses briefly.
    Task<void> accept_streams(StreamAcceptHandlers handlers);

    // Stops waiting: next_status gives none from now on and the accepting
    // ends, also a call that waits now. The service leaves tor when the
    // object goes. May be called from any thread.
    void close() const;

private:
    std::shared_ptr<OnionServiceImpl> impl_;
};

}  // namespace wendlar
