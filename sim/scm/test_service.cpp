// tolvane-scm-test-service NAME PIPE [--exit-code N] [--stop-delay-ms N] [--stop-until PATH]
//                          [--exit-until PATH] [--crash-after-ms N] [--foreground]
//
// A service for the tests of the service manager and the owner checks: under the manager it runs as
// service NAME (running, stop pending with a rising checkpoint, stopped with the exit code) and serves the
// pipe PIPE, answering each client with "pong PID". A stop winds down for --stop-delay-ms and, with
// --stop-until, until PATH exists too, so that a test decides when the stop ends; with --exit-until the
// process lingers after its STOPPED report until PATH exists, as a slow exit does. With --foreground it
// serves the same pipe without the manager, as a program started from a command line would.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <tolvane/platform/pipe.hpp>
#include <tolvane/platform/service.hpp>

using namespace tolvane::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string service_name;
std::string pipe_endpoint;
std::uint32_t exit_code = 0;
int stop_delay_ms = 0;
std::string stop_until;
std::string exit_until;
int crash_after_ms = -1;
std::atomic<bool> stop_requested{false};
ServiceStatusHandle status_handle;

void report(std::uint32_t state, std::uint32_t accepted, std::uint32_t checkpoint, std::uint32_t code = 0) {
  ServiceStatus status;
  status.current_state = state;
  status.controls_accepted = accepted;
  status.checkpoint = checkpoint;
  status.win32_exit_code = code;
  status.wait_hint = 30000;
  if (auto reported = set_service_status(status_handle, status); !reported) {
    std::fprintf(stderr, "set_service_status: %s\n", reported.error().display().c_str());
  }
}

// Serves the pipe until `stop` holds; every client gets "pong PID".
int serve(const std::function<bool()>& stop) {
  auto security = PipeSecurity::from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  auto server = PipeServer::create(pipe_endpoint, *security);
  if (!server) {
    std::fprintf(stderr, "pipe: %s\n", server.error().display().c_str());
    return 1;
  }
  const auto started = Clock::now();
  while (!stop()) {
    if (crash_after_ms >= 0 && Clock::now() - started >= std::chrono::milliseconds(crash_after_ms))
      ::_exit(3);
    auto client = server->accept(Clock::now() + 50ms);
    if (!client) return 1;
    if (*client) {
      const std::string answer = fmt::format("pong {}\n", ::getpid());
      (void)!::write((*client)->fd(), answer.data(), answer.size());
    }
  }
  return 0;
}

void service_main(std::vector<std::string>) {
  auto handle = register_service_ctrl_handler(service_name, [](std::uint32_t control) -> std::uint32_t {
    switch (control) {
      case service_control::kStop:
      case service_control::kShutdown:
        if (!stop_requested.exchange(true)) report(service_state::kStopPending, 0, 1);
        return 0;
      case service_control::kInterrogate:
        return 0;
      default:
        return 120;
    }
  });
  if (!handle) {
    std::fprintf(stderr, "register: %s\n", handle.error().display().c_str());
    return;
  }
  status_handle = *handle;
  report(service_state::kRunning, service_accept::kStop | service_accept::kShutdown, 0);
  const int served = serve([] { return stop_requested.load(); });
  // Wind down slowly when asked to, reporting progress as a service host's heartbeat does.
  std::uint32_t checkpoint = 1;
  auto held = [] { return !stop_until.empty() && ::access(stop_until.c_str(), F_OK) != 0; };
  for (int waited = 0; waited < stop_delay_ms || held(); waited += 200) {
    std::this_thread::sleep_for(200ms);
    report(service_state::kStopPending, 0, ++checkpoint);
  }
  report(service_state::kStopped, 0, 0, served != 0 ? 1 : exit_code);
  while (!exit_until.empty() && ::access(exit_until.c_str(), F_OK) != 0)
    std::this_thread::sleep_for(20ms);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fputs("usage: tolvane-scm-test-service NAME PIPE [options]\n", stderr);
    return 2;
  }
  service_name = argv[1];
  pipe_endpoint = argv[2];
  bool foreground = false;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--foreground") {
      foreground = true;
    } else if (arg == "--exit-code" && i + 1 < argc) {
      exit_code = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else if (arg == "--stop-delay-ms" && i + 1 < argc) {
      stop_delay_ms = std::atoi(argv[++i]);
    } else if (arg == "--stop-until" && i + 1 < argc) {
      stop_until = argv[++i];
    } else if (arg == "--exit-until" && i + 1 < argc) {
      exit_until = argv[++i];
    } else if (arg == "--crash-after-ms" && i + 1 < argc) {
      crash_after_ms = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (foreground) {
    static std::atomic<bool> terminated{false};
    ::signal(SIGTERM, [](int) { terminated = true; });
    return serve([] { return terminated.load(); });
  }
  auto dispatched = start_service_ctrl_dispatcher(service_name, service_main);
  if (!dispatched) {
    std::fprintf(stderr, "dispatcher: %s\n", dispatched.error().display().c_str());
    return 1;
  }
  return 0;
}
