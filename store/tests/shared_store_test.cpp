// A handle shared under a lock is marked broken when a holder fails while holding it.

#include <stdexcept>
#include <thread>

#include <tolvane/store/shared_store.hpp>

#include "store_fixture.hpp"

namespace tolvane::store::testing {
namespace {

using SharedStoreTest = StoreTest;

TEST_F(SharedStoreTest, AHolderFailingWhileHoldingPoisonsTheHandle) {
  SharedStore shared(open());
  auto admitted = shared.with([](Store& s) { return accept_operation(s, request("app", "cmd", "corr")); });
  ASSERT_TRUE(admitted.has_value());
  ASSERT_TRUE(admitted->has_value());

  // Holders that return, with a result or a store error, leave the handle usable.
  auto refused = shared.with([](Store& s) { return finish_operation(s, 999, true, {}); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  {
    auto guard = shared.lock();
    ASSERT_TRUE(guard.has_value());
    auto count = count_unfinished_operations(**guard);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 1u);
  }

  // A holder on another thread fails half-way.
  std::thread failing([&] {
    try {
      auto guard = shared.lock();
      ASSERT_TRUE(guard.has_value());
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();

  const auto poisoned = [&] {
    auto guard = shared.lock();
    return !guard.has_value() && guard.error().display() == "store lock poisoned";
  };
  EXPECT_TRUE(poisoned());
  auto later = shared.with([](Store& s) { return count_unfinished_operations(s); });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().display(), "store lock poisoned");
  EXPECT_TRUE(poisoned()) << "it stays broken";

  // An exception thrown while unwinding from an earlier one is not taken for a failure of a later holder.
  SharedStore fresh(open());
  try {
    struct Unwinding {
      SharedStore& s;
      ~Unwinding() {
        auto guard = s.lock();
        EXPECT_TRUE(guard.has_value());
      }
    } unwinding{fresh};
    throw std::runtime_error("before the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(fresh.lock().has_value());
}

}  // namespace
}  // namespace tolvane::store::testing
