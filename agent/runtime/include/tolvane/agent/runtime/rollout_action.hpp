#pragma once
// What the operation step asks of a container runtime in a rollout, and what the runtime answers. Shared by
// the runtimes of both container backends.

#include <cstdint>

namespace tolvane::agent {

// The numbers are the step's own: any other value reaching a runtime is refused.
enum class RolloutAction : std::uint8_t {
  StartCandidate = 1,
  AwaitReady = 2,
  SwitchIngress = 3,
  RetireOld = 4,
  RemoveCandidate = 5,
};

// Done: the step raises the action's rollout event. NotYet: the phase stays and the action runs again on a
// later turn of the worker; an action never waits for the phase itself.
enum class ActionResult : std::uint8_t { Done, NotYet };

}  // namespace tolvane::agent
