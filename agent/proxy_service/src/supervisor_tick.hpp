#pragma once
// The host's periodic look at its workers, apart from the serving loop so that it can be driven one tick
// at a time on a supervisor of one's own.
#include <boost/asio/awaitable.hpp>

#include <tolvane/agent/proxy_service/proxy_host.hpp>
#include <tolvane/proxy-control/supervisor/supervisor.hpp>

namespace tolvane::agent {

// One tick under the supervisor's lock: reap the retiring workers, check the current one (pause and resume
// it when a listener of it is unhealthy or it does not accept) and replace a dead or missing one, at most
// once per respawn interval. A failure is logged, never returned: the host goes on.
[[nodiscard]] boost::asio::awaitable<void> supervisor_tick(const proxy_control::SupervisorHandle& handle,
                                                           const ProxyHostOptions& options);

}  // namespace tolvane::agent
