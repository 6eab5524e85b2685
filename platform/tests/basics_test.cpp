// Random bytes, clocks and the simulated host root.
#include <array>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <tolvane/platform/clock.hpp>
#include <tolvane/platform/host_root.hpp>
#include <tolvane/platform/random.hpp>

namespace tolvane::platform {
namespace {

TEST(Random, FillsLargeBuffersAndDiffers) {
  // Larger than one getrandom call returns, so the loop must finish the buffer.
  std::vector<std::uint8_t> big(40 * 1024 * 1024, 0);
  ASSERT_TRUE(fill_random(big));
  // The last 4 KiB all zero would mean the tail was never written.
  std::size_t zeros = 0;
  for (std::size_t i = big.size() - 4096; i < big.size(); ++i)
    zeros += big[i] == 0;
  EXPECT_LT(zeros, 100u);

  std::set<std::array<std::uint8_t, 16>> seen;
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 16> nonce{};
    ASSERT_TRUE(fill_random(nonce));
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(random_u32());
  EXPECT_TRUE(fill_random(std::span<std::uint8_t>()));
}

TEST(Clock, SystemClockAndFakeClock) {
  const auto before = system_clock().monotonic();
  const std::int64_t wall = system_clock().wall_ms();
  EXPECT_GT(wall, 1'600'000'000'000);  // after 2020
  EXPECT_GE(system_clock().monotonic(), before);

  FakeClock fake(-1500);  // before 1970 is representable
  EXPECT_EQ(fake.wall_ms(), -1500);
  const auto start = fake.monotonic();
  fake.advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(fake.wall_ms(), 1000);
  EXPECT_EQ(fake.monotonic() - start, std::chrono::milliseconds(2500));
  fake.set_wall_ms(-5);  // the wall clock may be set back; the monotonic one never moves back
  EXPECT_EQ(fake.wall_ms(), -5);
  EXPECT_EQ(fake.monotonic() - start, std::chrono::milliseconds(2500));

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j)
        fake.advance(std::chrono::milliseconds(1));
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(fake.monotonic() - start, std::chrono::milliseconds(6500));
}

TEST(HostRoot, VariableOrDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string root;
  };
  const Case cases[] = {
      {nullptr, "/run/tolvane"},
      {"", "/run/tolvane"},
      {"/tmp/tv.abcd", "/tmp/tv.abcd"},
  };
  const char* saved = ::getenv("TOLVANE_HOST_ROOT");
  const std::string saved_value = saved ? saved : "";
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("TOLVANE_HOST_ROOT", c.value, 1);
    } else {
      ::unsetenv("TOLVANE_HOST_ROOT");
    }
    EXPECT_EQ(host_root().string(), c.root);
    EXPECT_EQ(host_path("pipe/x").string(), c.root + "/pipe/x");
  }
  if (saved) {
    ::setenv("TOLVANE_HOST_ROOT", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TOLVANE_HOST_ROOT");
  }
}

}  // namespace
}  // namespace tolvane::platform
