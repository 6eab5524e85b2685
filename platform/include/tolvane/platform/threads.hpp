#pragma once
// The threads of this process.

#include <chrono>

namespace tolvane::platform {

// Waits until the calling thread is the only thread of the process, or until `limit` has passed; returns
// whether it is. A program calls it last before it exits, so that no thread a library left behind
// detached still runs (or ends) beside the exit's own cleanup.
[[nodiscard]] bool await_single_thread(std::chrono::milliseconds limit);

}  // namespace tolvane::platform
