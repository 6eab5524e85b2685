// The slot readiness probe against the wslc simulator running the test application: real containers
// (processes), their labels and published readiness ports, and real /readyz requests.
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <tolvane/agent/session/slot_probe.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCatalogue = R"({
  "images": {
    "public.test/app:ready": {"kind": "app", "behaviour": "ready"},
    "public.test/app:unready": {"kind": "app", "behaviour": "unready"}
  }
})";

class SlotProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(root_.path());
    fs::create_directories(root_.path() / "wslc");
    harness::write_file(root_.path() / "wslc" / "catalogue.json", kCatalogue);
    const std::array<std::uint16_t, 2> ports = {static_cast<std::uint16_t>(harness::free_port()),
                                                static_cast<std::uint16_t>(harness::free_port())};
    // The test's own set-up goes through a client with a generous deadline: on a loaded machine a wslc
    // command can take longer than the probe's 2 s, which only the probe must keep to.
    setup_ = host::new_wslc_client(root_.path() / "state", ports, 60s);
    client_ = host::new_wslc_client(root_.path() / "state", ports, kSlotInspectTimeout);
    ASSERT_TRUE(host::ensure_network(*setup_));
    for (const char* image : {"public.test/app:ready", "public.test/app:unready"})
      ASSERT_TRUE(host::pull_image(*setup_, image, std::nullopt));
  }
  void TearDown() override { (void)harness::run_program({"wslc-sim", "reboot"}); }

  // With `publish` false the container is created without its readiness port published (as a container
  // the agent did not make, or one with a label the agent could not use, would be).
  void start(const std::string& slot, const std::string& image,
             std::vector<std::pair<std::string, std::string>> labels, bool running = true,
             bool publish = true) {
    appliance::ContainerSpec spec;
    spec.name = slot;
    spec.description = "application " + slot;
    spec.image = image;
    spec.labels = std::move(labels);
    spec.memory = 268435456;
    spec.cpu_millicores = 1000;
    const host::WslcClient unpublished(setup_->wslc_dir(), 60s, {});
    const host::WslcClient& creator = publish ? *setup_ : unpublished;
    ASSERT_TRUE(host::create_and_store_definition(creator, spec));
    auto started = host::start_from_definition(creator, slot);
    ASSERT_TRUE(started) << started.error().display();
    if (!running) {
      ASSERT_TRUE(host::stop_container(*setup_, slot));
    }
  }

  static tolvane::v1::StatusReport report() {
    tolvane::v1::StatusReport out;
    auto* spec = out.add_apps()->add_services()->add_instances()->mutable_spec();
    spec->set_service_path("shop/web");
    // A stale entry from the last report is replaced.
    out.mutable_apps(0)->mutable_services(0)->mutable_instances(0)->add_records()->set_slot("stale");
    return out;
  }

  // "slot state release image" per entry.
  std::vector<std::string> probe() const {
    auto probed = probe_slot_readiness(report(), "node-1", *client_);
    EXPECT_TRUE(probed) << probed.error().display();
    std::vector<std::string> out;
    if (!probed) return out;
    for (const auto& entry : probed->apps(0).services(0).instances(0).records()) {
      EXPECT_EQ(entry.node_id(), "node-1");
      EXPECT_EQ(entry.service_path(), "shop/web");
      EXPECT_FALSE(entry.container_id().empty());
      out.push_back(entry.slot() + " " + std::to_string(entry.state()) + " " + entry.release() + " " +
                    entry.address());
    }
    return out;
  }

  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
  std::unique_ptr<host::WslcClient> setup_;
  std::unique_ptr<host::WslcClient> client_;
};

using Labels = std::vector<std::pair<std::string, std::string>>;

// Each probe inspects every slot container through the stand-in, a few seconds on a loaded machine: the
// waits give the probes room for several turns.
constexpr std::chrono::seconds kProbeWait{60};

TEST_F(SlotProbe, NoSlotContainers) {
  EXPECT_EQ(probe(), std::vector<std::string>{});
  // A report without a service instance comes back unchanged.
  tolvane::v1::StatusReport bare;
  bare.add_nodes()->set_node_id("node-1");
  auto probed = probe_slot_readiness(bare, "node-1", *client_);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->ShortDebugString(), bare.ShortDebugString());
}

TEST_F(SlotProbe, ReadyUnreadyAndBothSlotsInOrder) {
  start("app-b", "public.test/app:unready", {{"tolvane.release", "r2"}, {"tolvane.readiness-port", "8080"}});
  start("app-a", "public.test/app:ready", {{"tolvane.release", "r1"}, {"tolvane.readiness-port", "8080"}});
  EXPECT_TRUE(harness::wait_until(
      [&] {
        return probe() == std::vector<std::string>{"app-a 3 r1 public.test/app:ready",
                                                   "app-b 1 r2 public.test/app:unready"};
      },
      kProbeWait))
      << ::testing::PrintToString(probe());
}

TEST_F(SlotProbe, ReadinessLabelRules) {
  struct Row {
    const char* label;
    int state;
  };
  for (const Row& row : {Row{"+8080", 3}, Row{"08080", 3}, Row{"70000", 1}, Row{"0", 1}, Row{"-1", 1},
                         Row{"+", 1}, Row{"80 80", 1}}) {
    start("app-a", "public.test/app:ready",
          {{"tolvane.release", "r1"}, {"tolvane.readiness-port", row.label}}, true, row.state == 3);
    const std::string expected = "app-a " + std::to_string(row.state) + " r1 public.test/app:ready";
    // A ready app may take a moment to listen, and on a loaded machine one 2 s inspection may miss its
    // deadline and drop the entry from that report; the state the labels give must come and stay.
    EXPECT_TRUE(
        harness::wait_until([&] { return probe() == std::vector<std::string>{expected}; }, kProbeWait))
        << row.label;
    ASSERT_TRUE(host::remove_unit(*setup_, "app-a"));
  }
}

TEST_F(SlotProbe, StoppedNoLabelsAndNoRelease) {
  start("app-a", "public.test/app:ready", {{"tolvane.release", "r1"}, {"tolvane.readiness-port", "8080"}},
        false);
  start("app-b", "public.test/app:ready", {{"tolvane.readiness-port", "8080"}}, true, false);
  // Stopped: state 5; app-b without the release label is not the agent's container.
  EXPECT_TRUE(harness::wait_until(
      [&] { return probe() == std::vector<std::string>{"app-a 5 r1 public.test/app:ready"}; }, kProbeWait));
  ASSERT_TRUE(host::remove_unit(*setup_, "app-a"));
  start("app-a", "public.test/app:ready", {{"tolvane.release", "r1"}}, true, false);
  EXPECT_TRUE(harness::wait_until(
      [&] { return probe() == std::vector<std::string>{"app-a 1 r1 public.test/app:ready"}; }, kProbeWait))
      << "no readiness label";
}

}  // namespace
}  // namespace tolvane::agent
