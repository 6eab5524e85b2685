// tolvane-test-service-host WORD CONFIG [--stop-ms N] [--fail-after-ms N]
//
// The agent's service host with a body of the test's choosing, run under tolvane-scm: once stopped the
// body winds down for --stop-ms before it ends; with --fail-after-ms it fails by itself after that time.
// The body writes "body ended UNIX_MS" to standard error (the manager keeps it in logs/NAME.log) as it
// returns, so that a test can time the stopped report against it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <tolvane/agent/service.hpp>
#include <tolvane/platform/clock.hpp>

using namespace tolvane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: tolvane-test-service-host WORD CONFIG [--stop-ms N] [--fail-after-ms N]\n", stderr);
    return 2;
  }
  int stop_ms = 0;
  int fail_after_ms = -1;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--stop-ms") {
      stop_ms = std::atoi(argv[i + 1]);
    } else if (option == "--fail-after-ms") {
      fail_after_ms = std::atoi(argv[i + 1]);
    }
  }
  auto ended = [] {
    std::fprintf(stderr, "body ended %lld\n", static_cast<long long>(platform::system_clock().wall_ms()));
  };
  auto run = [&](const agent::ServiceRole&, agent::StopFuture stop) -> agent::RoleResult {
    if (fail_after_ms >= 0) {
      (void)stop.wait_for(std::chrono::milliseconds(fail_after_ms));
      ended();
      return std::unexpected(agent::RoleError{"scripted failure"});
    }
    stop.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
    ended();
    return {};
  };
  auto dispatched = agent::dispatch_service(agent::system_service_manager(), {argv[1], argv[2]}, run);
  if (!dispatched) {
    std::fprintf(stderr, "Error: %s\n", dispatched.error().display().c_str());
    return 1;
  }
  return 0;
}
