#include <filesystem>
#include <system_error>
#include <thread>

#include <tolvane/platform/threads.hpp>

namespace tolvane::platform {

namespace {

// The number of threads of this process, from its task directory; 0 when it cannot be read.
int thread_count() {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return ec ? 0 : count;
}

}  // namespace

bool await_single_thread(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int count = thread_count();
    if (count == 1) return true;
    if (count == 0 || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tolvane::platform
