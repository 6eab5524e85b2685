#pragma once
// The threads of the test process itself.

#include <chrono>

namespace tolvane::harness {

// Waits until the calling thread is the only thread of the process, or until `limit` has passed; returns
// whether it is. A test program's main calls it last, so that no thread a library left behind runs (or
// ends) while the process exits.
[[nodiscard]] bool await_single_thread(std::chrono::milliseconds limit);

}  // namespace tolvane::harness
