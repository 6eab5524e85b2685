/*
 * Hands out one process-wide mutex, held until the returned lock is released.
 */
#include <tolvane/agent/lib/config_lock.hpp>

namespace tolvane::agent {

std::unique_lock<std::mutex> lock_config_file() {
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

}  // namespace tolvane::agent
