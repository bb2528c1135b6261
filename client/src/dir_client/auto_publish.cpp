#include "dir_client/auto_publish.hpp"

namespace wendlar {

// The directory records go out through the relay client, which this build
// does not have yet; until it does, there is nothing to publish through and
// the listener's address is shared out of band only.
void spawn_auto_publish(std::string, std::optional<std::string>) {}

}  // namespace wendlar
