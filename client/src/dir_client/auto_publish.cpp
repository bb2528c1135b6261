#include "dir_client/auto_publish.hpp"

namespace wendlar {

// Publishing seals one address record per contact and deposits it in that
// contact's directory on the relay; this build has no directory records to
// publish yet, so the listener's address is shared out of band only.
void spawn_auto_publish(std::string, std::optional<std::string>) {}

}  // namespace wendlar
