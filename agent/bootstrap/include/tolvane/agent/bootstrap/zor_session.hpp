#pragma once
// One control-plane session of the agent: the client's session (zor-client) run with the agent's side of
// it: the connection status, the shared store with command intake and outcome reporting, the slot probe
// and the host's figures. The run task's retry loop calls it once per attempt.

#include <chrono>
#include <functional>
#include <memory>

#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/connection_status.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/store/shared_store.hpp>
#include <tolvane/zor-client/credentials.hpp>
#include <tolvane/zor-client/session.hpp>

namespace tolvane::agent {

struct ZorSessionInputs {
  Config config;
  zor_client::CredentialBundle bundle;
  ConnectionStatusHandle status;
  std::shared_ptr<store::SharedStore> store;
  ReleaseChecks checks;
  // The caller's operational-since cell: set when the session becomes operational.
  std::function<void(std::chrono::steady_clock::time_point)> operational_since;
  // The tunnel; the idle slot (opens nothing, never ends) when none is given.
  std::shared_ptr<zor_client::TunnelSlot> tunnel;
  zor_client::Timings timings;
  const platform::Clock* clock = &platform::system_clock();  // telemetry timestamps
};

// The session's side in the agent; exposed for tests that drive a session through their own host.
[[nodiscard]] std::shared_ptr<zor_client::SessionHost> new_agent_session_host(const ZorSessionInputs& inputs);

// Starts one session on the runtime; `done` runs once with its result after every call is released.
zor_client::SessionRun start_zor_session(AsyncRuntime& runtime, ZorSessionInputs inputs,
                                         std::function<void(zor_client::SessionResult<void>)> done);

// The same, waiting for the result on the calling thread (never a worker thread of `runtime`).
[[nodiscard]] zor_client::SessionResult<void> run_zor_session(AsyncRuntime& runtime, ZorSessionInputs inputs);

}  // namespace tolvane::agent
