// The main of the test programs that run grpc clients and servers: the tests, then the end of grpc and of
// the threads it leaves, before the process exits. Otherwise grpc's last channel teardown and its cleanup
// still run on grpc's own threads during the exit, beside OpenSSL's exit cleanup: one such thread may
// crash there, or leave its OpenSSL error state behind for the leak check.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include <tolvane/platform/threads.hpp>
#include <tolvane/zor-client/grpc_exit.hpp>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  constexpr std::chrono::seconds kExitLimit{30};
  if (!tolvane::zor_client::await_grpc_shutdown(kExitLimit)) {
    std::fputs("grpc was still in use when the tests ended\n", stderr);
    return 1;
  }
  if (!tolvane::platform::await_single_thread(kExitLimit)) {
    std::fputs("threads were still running when the tests ended\n", stderr);
    return 1;
  }
  return result;
}
