/*
 * Checks when a status document and an active artifact together prove that the desired worker
 * runs, and what counts as the parent of a configuration path. The two tests share no state and
 * can run in either order. The status documents are built from small JSON fragments, so that a
 * failing row can depart from an accepted one in a single place.
 */
#include <gtest/gtest.h>

#include <tolvane/agent/proxy_upgrade/installation.hpp>

namespace tolvane::agent {
namespace {

// The desired worker counts as active only on the whole path of evidence; any gap answers false.
TEST(DesiredWorkerActive, EveryMemberOnThePathMustHold) {
  const proxy_control::Artifact desired{"/p/worker.exe", std::string(64, 'a')};
  // The same path with another digest is another artifact, so a matching path alone must not be
  // enough.
  const proxy_control::Artifact other{"/p/worker.exe", std::string(64, 'b')};
  auto status = [](std::string_view current_status) {
    // The parse result is dereferenced unchecked, so a fragment has to be valid JSON.
    return *json::parse(std::string(R"({"runtime":{"current":{"status":)") + std::string(current_status) +
                        "}}}");
  };
  const std::string good = R"({"accepting":true,"listeners":[{"healthy":true},{"healthy":true}]})";
  struct Row {
    const char* name;
    json::Value status;
    std::optional<proxy_control::Artifact> active;
    bool expected;
  };
  // An empty listener list passes because no listener is unhealthy, but a missing or non-array
  // list fails. The string "true" is not taken for the boolean.
  const Row rows[] = {
      {"active and healthy", status(good), desired, true},
      {"no listeners yet", status(R"({"accepting":true,"listeners":[]})"), desired, true},
      {"no active artifact", status(good), std::nullopt, false},
      {"another artifact", status(good), other, false},
      {"one listener unhealthy",
       status(R"({"accepting":true,"listeners":[{"healthy":true},{"healthy":false}]})"), desired, false},
      {"healthy not a boolean", status(R"({"accepting":true,"listeners":[{"healthy":"true"}]})"), desired,
       false},
      {"listener without healthy", status(R"({"accepting":true,"listeners":[{}]})"), desired, false},
      {"not accepting", status(R"({"accepting":false,"listeners":[]})"), desired, false},
      {"accepting missing", status(R"({"listeners":[]})"), desired, false},
      {"listeners missing", status(R"({"accepting":true})"), desired, false},
      {"listeners not an array", status(R"({"accepting":true,"listeners":{}})"), desired, false},
      {"no current worker", *json::parse(R"({"runtime":{"current":null}})"), desired, false},
      {"no runtime", *json::parse("{}"), desired, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(desired_worker_active(row.status, row.active, desired), row.expected) << row.name;
}

// An empty path and the root give no parent at all; a bare file name gives the empty path, which
// is a different answer.
TEST(DesiredWorkerActive, ConfigurationParent) {
  EXPECT_EQ(configuration_parent(""), std::nullopt);
  EXPECT_EQ(configuration_parent("/"), std::nullopt);
  EXPECT_EQ(configuration_parent("agent.json"), std::filesystem::path());
  EXPECT_EQ(configuration_parent("/etc/tolvane/agent.json"), std::filesystem::path("/etc/tolvane"));
}

}  // namespace
}  // namespace tolvane::agent
