#include <filesystem>
#include <system_error>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/threads.hpp>

namespace tolvane::harness {

namespace {

// The number of threads of this process, from its task directory.
int thread_count() {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

}  // namespace

bool await_single_thread(std::chrono::milliseconds limit) {
  return wait_until([] { return thread_count() == 1; }, limit);
}

}  // namespace tolvane::harness
