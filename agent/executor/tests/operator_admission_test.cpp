// Admission of operator requests on a real state.db: the request id and action checks, the installed
// release it works on, repeated requests, and the store's refusals with their kinds.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executor_fixture.hpp"

namespace tolvane::agent::testing {
namespace {

// Puts restart and backup requests for one appliance through admit_operator_request and reads back
// from the store what was admitted. The helper notes the request id in the appliance's
// local_requests_ first, even if the request is then refused, and uses the appliance's own key.
// Most refusals come back as an appliance error with a Check saying whose fault it is; a clash
// with an operation already stored comes back as a store error. No step is run here, so an
// admitted operation stays unfinished for the rest of its test.
std::expected<store::Admission, OperatorAdmissionError> admit(TestAppliance& appliance, std::string_view id,
                                                              std::string_view action,
                                                              std::string_view target) {
  appliance.local_requests_.emplace_back(id);
  return admit_operator_request(appliance.db(), appliance.key_, kAppliance, id, action, target);
}

// Each row differs from an acceptable request in one respect, so its error text can have a single
// cause.
TEST(OperatorAdmission, RefusalsAdmitNothing) {
  struct Row {
    std::string_view name;
    std::string request_id;
    std::string_view action;
    std::string_view target;
    bool installed;
    std::string_view error;
  };
  // Ids of 7 and 129 characters lie just outside the accepted 8 to 128. "abcd.efgh" has 9
  // characters and would pass on length, so it is the dot that is refused.
  const std::vector<Row> rows = {
      {"id of 7", "abcdefg", "restart", "postgres", true, "invalid operator request id"},
      {"id of 129", std::string(129, 'x'), "restart", "postgres", true, "invalid operator request id"},
      {"id with a dot", "abcd.efgh", "restart", "postgres", true, "invalid operator request id"},
      {"restart the app", "request-1", "restart", "app", true, "unsupported operator action"},
      {"back up redis", "request-1", "backup", "redis", true, "unsupported operator action"},
      {"replace postgres", "request-1", "replace-app", "postgres", true, "unsupported operator action"},
      {"nothing installed", "request-1", "restart", "postgres", false, "no installed appliance"},
      {"redis without Valkey", "request-1", "restart", "redis", true,
       "Valkey is not installed on this appliance"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // A new appliance for each row: an operation admitted by one row would otherwise still be
    // active in the next one's check.
    TestAppliance appliance;
    if (row.installed) appliance.install(release_intent("r1"));
    auto admitted = admit(appliance, row.request_id, row.action, row.target);
    ASSERT_FALSE(admitted);
    ASSERT_NE(admitted.error().appliance_error(), nullptr);
    EXPECT_EQ(admitted.error().appliance_error()->message(), row.error);
    // The request's own refusals and those of what is installed are the caller's to show as they stand.
    const bool of_request =
        row.error == "invalid operator request id" || row.error == "unsupported operator action";
    // For example "no installed appliance" and the Valkey text expect InstalledState, since the
    // same request could succeed on another appliance.
    EXPECT_EQ(admitted.error().check(), of_request ? OperatorAdmissionError::Check::Request
                                                   : OperatorAdmissionError::Check::InstalledState);
    auto active = store::active_operation(appliance.db());
    ASSERT_TRUE(active);
    // The query itself succeeded and found no operation, so the refusal left nothing behind in the
    // store.
    EXPECT_FALSE(active->has_value());
  }
}

// Calls admit_operator_request directly because the helper always passes the appliance's own key.
TEST(OperatorAdmission, AnInstalledIntentThatDoesNotOpenIsTheAgentsFault) {
  TestAppliance appliance;
  appliance.install(release_intent("r1"));
  std::array<std::uint8_t, kClusterKeySize> bytes{};
  std::ranges::copy(appliance.key_.bytes(), bytes.begin());
  // One flipped bit gives a key of the right size that still differs from the one the installed
  // intent was sealed with.
  bytes[0] ^= 1;
  const ClusterKey other(bytes);
  auto admitted =
      admit_operator_request(appliance.db(), other, kAppliance, "request-1", "restart", "postgres");
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().check(), OperatorAdmissionError::Check::StoredRecord);
}

// Both ends of the length range: "abcd_-12" has exactly 8 characters and also covers the
// underscore, the hyphen and digits.
TEST(OperatorAdmission, AnIdOfEightToOneHundredTwentyEightIsAccepted) {
  for (const std::string& id : {std::string("abcd_-12"), std::string(128, 'Z')}) {
    TestAppliance appliance;
    appliance.install(release_intent("r1"));
    auto admitted = admit(appliance, id, "backup", "postgres");
    ASSERT_TRUE(admitted) << admitted.error().display();
    EXPECT_FALSE(admitted->existing);
  }
}

// The installed intent is r2, but the finished PostgreSQL refresh kept the app at r1, so the
// operation has to be sealed for r1.
TEST(OperatorAdmission, TheActionWorksOnTheServedReleasePinnedToItsImages) {
  TestAppliance appliance;
  Intent installed = release_intent("r2", true);
  // Set here so that the later check proves admission cleared it, instead of merely seeing a
  // default.
  installed.postgres_refresh = true;
  appliance.install(installed, appliance::Slot::A, true,
                    appliance::PostgresMaintenanceState{appliance::PostgresMaintenancePhase::Commit,
                                                        pin("postgres", 'b'), "r1"});
  auto admitted = admit(appliance, "restart-redis-1", "restart", "redis");
  ASSERT_TRUE(admitted) << admitted.error().display();
  const store::OperationRecord record = appliance.record(admitted->operation);
  EXPECT_EQ(record.phase, "accepted");
  EXPECT_TRUE(record.journal.empty());
  EXPECT_EQ(record.command, "operator/restart-redis-1");
  // The checks read the descriptor as stored, opened with the same key and appliance name, not the
  // intent held in memory.
  auto intent = open_sealed_intent(appliance.key_, kAppliance, record.descriptor);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->revision, "r1");
  EXPECT_FALSE(intent->postgres_refresh);
  EXPECT_EQ(intent->app->image, pin("registry.test/shop", 'a'));
  EXPECT_EQ(intent->databases.at("valkey").image, pin("valkey", 'c'));
  auto local = store::local_command_of_operation(appliance.db(), admitted->operation);
  ASSERT_TRUE(local && *local);
  // The command keeps the operator's word "redis", while the intent lists that database under
  // "valkey".
  EXPECT_EQ(**local, (store::LocalAction{"restart", "redis"}));
}

// The first request is never run to its end, and the later refusals depend on that.
TEST(OperatorAdmission, ARepeatedRequestAnswersItsOperationAndOthersAreRefusedByTheStore) {
  TestAppliance appliance;
  appliance.install(release_intent("r1"));
  auto first = admit(appliance, "request-1", "restart", "postgres");
  ASSERT_TRUE(first) << first.error().display();
  auto again = admit(appliance, "request-1", "restart", "postgres");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->existing);
  EXPECT_EQ(again->operation, first->operation);

  // The same id for another action conflicts; another request while this one is unfinished is refused.
  auto conflicting = admit(appliance, "request-1", "backup", "postgres");
  ASSERT_FALSE(conflicting);
  ASSERT_NE(conflicting.error().store_error(), nullptr);
  // This request also meets an unfinished operation, yet the answer is Conflict and not QueueFull:
  // the known id decides first.
  EXPECT_EQ(conflicting.error().store_error()->kind(), store::StoreError::Kind::Conflict);
  auto queued = admit(appliance, "request-2", "backup", "postgres");
  ASSERT_FALSE(queued);
  ASSERT_NE(queued.error().store_error(), nullptr);
  EXPECT_EQ(queued.error().store_error()->kind(), store::StoreError::Kind::QueueFull);
  // rfind from position 0 matches at the start alone, so this checks the prefix.
  EXPECT_EQ(queued.error().display().rfind("store: ", 0), 0u);
}

}  // namespace
}  // namespace tolvane::agent::testing
