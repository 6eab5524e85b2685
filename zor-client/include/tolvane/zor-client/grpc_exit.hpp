#pragma once
// The end of grpc in a process that is about to exit.

#include <chrono>

namespace tolvane::zor_client {

// Waits until nothing holds the grpc library any longer and its cleanup has finished, or until `limit`
// has passed; returns whether it finished. grpc takes down a channel on its own threads after the last
// handle to it is gone, and the release of the library that this ends with runs grpc's cleanup on a
// detached thread, which would otherwise still run while the process exits (and with it OpenSSL's own
// exit cleanup). A program calls this after its last channel and server are gone, before it returns
// from main.
[[nodiscard]] bool await_grpc_shutdown(std::chrono::milliseconds limit);

}  // namespace tolvane::zor_client
