// One rollout action run as the operation worker runs it, in a process of its own that a test can kill at
// any point: the runtime context built from a configuration file and the store it names, the journal read
// from a file, the release one of the tests' own.
//
//   tolvane-runtime-action-driver CONFIG CLUSTER_UUID KEY_HEX JOURNAL ACTION PUBLIC_PORT REVISION VALKEY
//                                 [QUADLET_DIR SYSTEMD_DIR]
//
// With the two unit directories the action runs on the Linux runtime (podman and systemctl), with the
// credentials and settings the other backend's context takes from the same configuration and store; a
// test that wants a command to run out of time sets TOLVANE_DRIVER_COMMAND_TIMEOUT_MS (else 120 s).
// Prints "done", "not-yet" (both exit 0) or "failed: " and the error (exit 1); 2 for bad arguments.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/linux_runtime.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/store/store.hpp>

#include "release_fixture.hpp"

namespace {

using namespace tolvane;

int fail(const std::string& text) {
  std::printf("failed: %s\n", text.c_str());
  return 1;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9 && argc != 11) {
    std::fprintf(stderr,
                 "usage: %s CONFIG CLUSTER_UUID KEY_HEX JOURNAL ACTION PUBLIC_PORT REVISION VALKEY "
                 "[QUADLET_DIR SYSTEMD_DIR]\n",
                 argv[0]);
    return 2;
  }
  auto config = agent::load_config(
      argv[1], [](const std::filesystem::path&) { return agent::testing::kHostMemoryBytes; });
  if (!config) return fail(config.error().display());
  auto store = store::open_store(config->database, store::kDefaultCapacity);
  if (!store) return fail(store.error().display());
  const std::vector<std::uint8_t> key = from_hex(argv[3]);
  auto context = agent::build_wsl_runtime_context(*config, *store, argv[2], key);
  if (!context) return fail(context.error().display());

  auto text = host::read_file_if_exists(argv[4]);
  if (!text || !*text) return fail("journal unreadable");
  auto journal = appliance::deserialize_operation_journal(**text);
  if (!journal) return fail(journal.error().display());
  const agent::Intent release = agent::testing::routed_release(static_cast<std::uint16_t>(std::stoi(argv[6])),
                                                               argv[7], std::string(argv[8]) == "1");

  std::expected<agent::ActionResult, agent::ApplianceError> result;
  if (argc == 11) {
    agent::PodmanRuntime podman{.quadlet_dir = argv[9], .systemd_dir = argv[10]};
    if (const char* timeout = std::getenv("TOLVANE_DRIVER_COMMAND_TIMEOUT_MS"); timeout != nullptr)
      podman.command_timeout = std::chrono::milliseconds(std::stoll(timeout));
    auto linux_context =
        agent::open_linux_runtime(std::move(podman), context->settings, context->postgres_password,
                                  context->secret_naming_key, context->proxy, context->probe);
    if (!linux_context) return fail(linux_context.error().display());
    result = agent::apply_linux_runtime_action(*linux_context, static_cast<std::uint32_t>(std::stoi(argv[5])),
                                               release, *journal);
  } else {
    result = agent::apply_runtime_actions(*context, static_cast<agent::RolloutAction>(std::stoi(argv[5])),
                                          release, *journal);
  }
  if (!result) return fail(result.error().display());
  std::printf("%s\n", *result == agent::ActionResult::Done ? "done" : "not-yet");
  return 0;
}
