#pragma once
// The wslc simulator: the container command line the agent drives on Windows, with containers run as local
// processes and its state under $TOLVANE_HOST_ROOT/wslc/.

#include <string>
#include <vector>

namespace tolvane::sim::wslc {

// `wslc ARGS...`; returns the exit code.
int wslc_main(const std::vector<std::string>& args);
// `wslc-sim ARGS...`: the test controls (reboot, fault rules, killing a container's process).
int control_main(const std::vector<std::string>& args);
// The hidden supervisor of one running container.
int supervise_main(const std::string& name, long generation);

}  // namespace tolvane::sim::wslc
