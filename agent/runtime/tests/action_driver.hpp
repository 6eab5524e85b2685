#pragma once
// What the tests that kill a rollout action part way share: the configuration and store the action driver
// builds its context from, and the killing of the driver with the command it was running.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/store/secrets.hpp>
#include <tolvane/store/store.hpp>

#include "proxy_service_fixture.hpp"

namespace tolvane::agent::testing {

inline const std::string kDriverCluster = "cluster-1";

inline std::string hex_of(const std::array<std::uint8_t, 32>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// Whether the process has ended (a zombie waiting for its parent counts as ended).
inline bool process_ended(pid_t pid) {
  const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

inline std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream list(
      harness::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child = 0; list >> child;)
    out.push_back(child);
  return out;
}

// Kills the driver and what it runs (the held stand-in command), and waits until they are gone.
inline void kill_with_children(harness::BackgroundProgram& driver) {
  const std::vector<pid_t> children = child_processes(driver.pid());
  (void)driver.kill_and_wait();
  for (pid_t child : children)
    ::kill(child, SIGKILL);
  EXPECT_TRUE(harness::wait_until([&] { return std::ranges::all_of(children, process_ended); },
                                  std::chrono::seconds(10)));
}

// The driver's configuration at `config_path` (the state and proxy directories and the ingress given) and
// its store under `root` holding the PostgreSQL password sealed with `key`. The limits the driver brings
// the stored units in line with are the loaded configuration's budget, returned.
inline MemoryBudget write_driver_host(const std::filesystem::path& config_path,
                                      const std::filesystem::path& root,
                                      const std::filesystem::path& state_dir,
                                      const std::filesystem::path& proxy_dir, const IngressPorts& ports,
                                      std::array<std::uint16_t, 2> slot_probe_ports,
                                      const std::array<std::uint8_t, 32>& key) {
  auto config = parse_config(default_config_text());
  EXPECT_TRUE(config) << config.error().display();
  if (!config) return {};
  config->state_dir = state_dir;
  config->database = root / "agent.db";
  config->credentials = root / "identity.json";
  config->proxy_state_dir = proxy_dir;
  config->slot_probe_ports = {slot_probe_ports[0], slot_probe_ports[1]};
  config->ingress = ports.config();
  config->ingress->ports.clear();
  config->ingress->ports.insert(ports.public_port);
  config->allowed_ingress_ports.clear();
  config->allowed_ingress_ports.insert(ports.public_port);
  config->route_probe_url = ports.probe_url();
  auto text = serialize_config(*config);
  EXPECT_TRUE(text) << text.error().display();
  if (!text) return {};
  harness::write_file(config_path, *text);
  auto loaded = load_config(config_path, [](const std::filesystem::path&) { return kHostMemoryBytes; });
  EXPECT_TRUE(loaded) << loaded.error().display();
  auto store = store::open_store(config->database, store::kDefaultCapacity);
  EXPECT_TRUE(store) << store.error().display();
  if (store) {
    EXPECT_TRUE(store::insert_secret_new(*store, "postgres", kDriverCluster, key,
                                         store::bytes_of(kPostgresPassword)));
  }
  return loaded ? loaded->memory_budget : MemoryBudget{};
}

}  // namespace tolvane::agent::testing
