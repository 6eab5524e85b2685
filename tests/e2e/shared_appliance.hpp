#pragma once
// One appliance for all the cases of a suite that only read it (a status, a snapshot, a command's
// output): started in SetUpTestSuite, ended in TearDownTestSuite. Each case reaches it as `appliance()`.
//
//   struct SnapshotReads : tolvane::e2e::SharedAppliance<SnapshotReads, tolvane::e2e::ApplianceTest> {
//     static void prepare(tolvane::e2e::ApplianceTest& a) { ... a release sent and completed ... }
//   };
//   TEST_F(SnapshotReads, ...) { auto& a = appliance(); ... }
//
// Under ctest each case runs in a process of its own, which would start the appliance again for every
// case; the suite is therefore listed in SHARED_SUITES of its program's tolvane_tests call (see
// cmake/Tolvane.cmake), which runs all its cases in one process. A case that changes the appliance makes
// the cases after it depend on it: such a case belongs in a suite of its own. A failure while the
// appliance starts fails the suite and skips its cases.

#include <memory>

#include <gtest/gtest.h>

namespace tolvane::e2e {

// `Fixture` is one of the per-case fixtures (ApplianceTest, ...), whose SetUp starts what it runs and
// whose TearDown ends it. `Suite` (the derived suite itself) may define `static void prepare(Fixture&)`,
// run once after SetUp, for what all the cases read.
template <class Suite, class Fixture>
class SharedAppliance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    held_ = std::make_unique<Held>();
    held_->SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    if constexpr (requires(Fixture & f) { Suite::prepare(f); }) Suite::prepare(*held_);
  }
  static void TearDownTestSuite() {
    if (!held_) return;
    held_->TearDown();
    held_.reset();
  }
  static Fixture& appliance() { return *held_; }

 private:
  // The fixture as an object of its own: a gtest fixture is abstract until it has a test body.
  struct Held final : Fixture {
    void TestBody() override {}
    using Fixture::SetUp;
    using Fixture::TearDown;
  };
  static inline std::unique_ptr<Held> held_;
};

}  // namespace tolvane::e2e
