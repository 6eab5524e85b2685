#pragma once
// `serve CONFIG PIPE`: the local control API on the named pipe until the console interrupt.
#include <string_view>

#include <tolvane/agent/cli.hpp>
#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/lib/config.hpp>

namespace tolvane::agent {

// Serves the pipe `endpoint` with the refresher beside it until SIGINT; the calls in progress finish
// first. Call it from a thread that is not one of the runtime's.
[[nodiscard]] CliResult serve_command(AsyncRuntime& runtime, Config config, std::string_view endpoint);

}  // namespace tolvane::agent
