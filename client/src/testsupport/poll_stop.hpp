// Stopping an offline poll or send at one of its steps, as a kill there
// would: it throws PollStopped or SendStopped and does nothing more.
#pragma once

#include <memory>
#include <utility>

#include "offline_client/offline_poll.hpp"
#include "offline_client/offline_send.hpp"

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

struct SendStopped {
    SendStep step;
};

// For the life of the scope, the first send to reach `step` stops there.
class SendStopScope {
public:
    explicit SendStopScope(SendStep step)
        : saved_(replace_send_step_hook([step, armed = std::make_shared<bool>(true)](SendStep at) {
              if (at == step && std::exchange(*armed, false)) throw SendStopped{at};
          })) {}
    ~SendStopScope() { replace_send_step_hook(std::move(saved_)); }
    SendStopScope(const SendStopScope&) = delete;
    SendStopScope& operator=(const SendStopScope&) = delete;

private:
    SendStepHook saved_;
};

}  // namespace wendlar::test
