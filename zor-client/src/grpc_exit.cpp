#include <thread>

#include <grpc/grpc.h>

#include <tolvane/zor-client/grpc_exit.hpp>

namespace tolvane::zor_client {

bool await_grpc_shutdown(std::chrono::milliseconds limit) {
  // grpc_is_initialized takes the lock that grpc's cleanup holds from start to end, so "no" here also
  // means that a cleanup begun on grpc's detached thread has finished.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (grpc_is_initialized() != 0) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tolvane::zor_client
