#pragma once
// A test that needs a network of its own (fixed ports, interfaces it makes) runs again inside a network
// namespace with loopback up; the copy inside knows it by the marker in its environment.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/netns.hpp>

#include "namespace_rerun.hpp"

namespace tolvane::e2e {

// Set in the copy of the test program that runs inside a network namespace of its own.
inline constexpr const char* kInPrivateNetwork = "TOLVANE_E2E_PRIVATE_NETWORK";

// Whether the running test is the copy inside its own network namespace. When it is not, the test is run
// again there (loopback up, every port its own: a TLS route implies ports 80 and 443) and its outcome
// becomes this test's; the caller then returns.
inline bool in_private_network() {
  if (std::getenv(kInPrivateNetwork) != nullptr) return true;
  // Without root a user namespace of its own gives the test the right to make one.
  const std::string flags = ::geteuid() == 0 ? "-n" : "-rn";
  if (harness::run_program({"unshare", flags, "true"}).exit_code != 0) {
    if (harness::namespaces_required())
      ADD_FAILURE() << "unshare " << flags << " is refused here";
    else
      [] { GTEST_SKIP() << "network namespaces unavailable: unshare is refused here"; }();
    return false;
  }
  rerun_current_test_inside(kInPrivateNetwork,
                            {"unshare", flags, "/bin/sh", "-c", "ip link set lo up && exec \"$@\"", "sh"});
  return false;
}

}  // namespace tolvane::e2e
