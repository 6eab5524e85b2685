#include "memory_return.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <malloc.h>

#include "runtime.hpp"

// tcmalloc's own call, when the program is linked with it (the release programs are); the sanitizer builds
// and a program on the C library's allocator go without it.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" void MallocExtension_MarkThreadTemporarilyIdle() __attribute__((weak));

namespace tolvane::proxy {

namespace {
// How often the worker looks whether connections have closed in bulk.
constexpr auto kMemoryReturnInterval = std::chrono::seconds(2);
}  // namespace

boost::asio::awaitable<void> return_memory_now_and_then(std::shared_ptr<WorkerRuntime> runtime) {
  MemoryReturn memory;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kMemoryReturnInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    memory.tick(runtime->active_connection_count());
  }
}

bool MemoryReturn::tick(std::uint64_t open_connections) {
  peak_ = std::max(peak_, open_connections);
  const bool closed_in_bulk = peak_ - open_connections >= kBulk;
  const bool all_closed = open_connections == 0 && peak_ > 0;
  if (!closed_in_bulk && !all_closed) return false;
  release_free_memory();
  peak_ = open_connections;
  return true;
}

void release_free_memory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    // The objects this thread's cache holds go back to their pages first: a page with one of them cached
    // is not free, and its memory would stay.
    if (MallocExtension_MarkThreadTemporarilyIdle != nullptr) MallocExtension_MarkThreadTemporarilyIdle();
    MallocExtension_ReleaseFreeMemory();
  } else {
    (void)::malloc_trim(0);
  }
}

}  // namespace tolvane::proxy
