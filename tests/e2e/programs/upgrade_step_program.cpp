// One upgrade step per process, as the coordinator runs it: the end-to-end tests start each step here so
// that a kill lands inside a step rather than inside the test.
//   tolvane-test-upgrade-step PREPARATION STEP
// STEP: prepare, verify, transition, transition-after-start, cold-candidate, cold-previous,
// start-unit:NAME (the container started from its definition, as the agent does), or a platform step
// (candidate-start and old-restore with their container work). Exit 0 on success; otherwise the error on
// standard error and exit 1 (2 for usage).
#include <cstdio>
#include <string>
#include <string_view>

#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/wslc.hpp>

int main(int argc, char** argv) {
  using namespace tolvane::agent;
  if (argc != 3) {
    std::fputs("usage: tolvane-test-upgrade-step PREPARATION STEP\n", stderr);
    return 2;
  }
  const std::filesystem::path manifest = argv[1];
  const std::string_view step = argv[2];
  auto bytes = read_record_file(manifest);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().display().c_str());
    return 1;
  }
  auto preparation = decode_preparation(*bytes);
  if (!preparation) {
    std::fprintf(stderr, "%s\n", preparation.error().display().c_str());
    return 1;
  }
  tolvane::host::SystemCommandRunner runner;
  std::expected<void, UpgradeError> result;
  if (step == "prepare")
    result = prepare_candidate(runner, *preparation, manifest);
  else if (step == "verify")
    result = verify_candidate(runner, *preparation, manifest);
  else if (step == "transition")
    result = convert_ingress(*preparation, false);
  else if (step == "transition-after-start")
    result = convert_ingress(*preparation, true);
  else if (step == "cold-candidate")
    result = apply_cold_recreation(preparation->candidate_config, RecreationSide::Candidate);
  else if (step == "cold-previous")
    result = apply_cold_recreation(preparation->candidate_config, RecreationSide::Previous);
  else if (step.starts_with("start-unit:")) {
    auto config = load_config_from_path(preparation->candidate_config);
    if (!config) {
      result = std::unexpected(config.error());
    } else {
      auto client = tolvane::host::new_wslc_client(config->state_dir, config->slot_probe_ports,
                                                   std::chrono::seconds(120));
      auto started = tolvane::host::start_unit(*client, step.substr(11));
      if (!started) result = std::unexpected(UpgradeError{UpgradeError::Kind::Io, started.error().display()});
    }
  } else
    result = run_platform_step_locked(runner, *preparation, manifest, step);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  return 0;
}
