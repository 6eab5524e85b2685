#include "memory_return.hpp"

#include <algorithm>

#include <malloc.h>

// tcmalloc's own call, when the program is linked with it (the release programs are); the sanitizer builds
// and a program on the C library's allocator go without it.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace tolvane::proxy {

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
    MallocExtension_ReleaseFreeMemory();
  } else {
    (void)::malloc_trim(0);
  }
}

}  // namespace tolvane::proxy
