// Stopping an offline poll at one of its steps, as a kill there would: the
// poll throws PollStopped and does nothing more.
#pragma once

#include <memory>
#include <utility>

#include "offline_client/offline_poll.hpp"

namespace wendlar::test {

struct PollStopped {
    PollStep step;
};

// For the life of the scope, the first poll to reach `step` stops there;
// the hook that was in place comes back when the scope ends.
class PollStopScope {
public:
    explicit PollStopScope(PollStep step)
        : saved_(replace_poll_step_hook([step, armed = std::make_shared<bool>(true)](PollStep at) {
              if (at == step && std::exchange(*armed, false)) throw PollStopped{at};
          })) {}
    ~PollStopScope() { replace_poll_step_hook(std::move(saved_)); }
    PollStopScope(const PollStopScope&) = delete;
    PollStopScope& operator=(const PollStopScope&) = delete;

private:
    PollStepHook saved_;
};

}  // namespace wendlar::test
