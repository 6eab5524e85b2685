#pragma once
// Giving the memory of closed connections back to the system. The allocator keeps freed pages for reuse,
// and gives them back only as it allocates and frees more: after connections have closed by the hundred
// a quiet worker would keep their memory for good.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tolvane::proxy {

class WorkerRuntime;

class MemoryReturn {
 public:
  // Connections that must have closed since the last return before another is worth its cost (the
  // allocator walks its free pages).
  static constexpr std::uint64_t kBulk = 64;

  // Called now and then with the connections open now: returns free memory once connections have closed
  // in bulk, or the last one has. Whether it did.
  bool tick(std::uint64_t open_connections);

 private:
  // The most connections open since the last return.
  std::uint64_t peak_ = 0;
};

// Gives the allocator's free pages back to the system now.
void release_free_memory();

// Looks every two seconds whether the runtime's connections have closed in bulk, and returns free memory
// then; runs until cancelled.
[[nodiscard]] boost::asio::awaitable<void> return_memory_now_and_then(std::shared_ptr<WorkerRuntime> runtime);

}  // namespace tolvane::proxy
