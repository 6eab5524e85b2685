// The schedule's matching against python3's datetime, and the checkpoint on injected times in a real
// state directory.

#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/agent/backups/backup_schedule.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;

CronSchedule cron(std::string_view text) {
  auto schedule = parse_cron(text);
  EXPECT_TRUE(schedule) << text;
  return schedule.value_or(CronSchedule{});
}

TEST(BackupSchedule, CalendarFieldsAgreeWithPythonDatetime) {
  // Random minutes from 1970 to 2400, and the days around leap days and century years.
  std::mt19937_64 random(20261216);
  const std::uint64_t end_minute = 13'569'465'600ull / 60;  // 2400-01-01
  std::vector<std::uint64_t> minutes;
  for (int i = 0; i < 4000; ++i)
    minutes.push_back(random() % end_minute);
  for (std::uint64_t day :
       {0ull, 59ull, 60ull, 11'016ull, 11'017ull, 47'540ull, 47'541ull, 47'482ull, 157'733ull})
    minutes.push_back(day * 1440 + 1439);
  std::string input;
  for (auto m : minutes)
    input += std::to_string(m) + "\n";
  harness::RunOptions options;
  options.input = input;
  auto oracle =
      harness::run_program({"python3", "-c",
                            "import sys, datetime\n"
                            "epoch = datetime.datetime(1970, 1, 1)\n"
                            "for line in sys.stdin:\n"
                            "    t = epoch + datetime.timedelta(minutes=int(line))\n"
                            "    print(t.year, t.month, t.day, t.hour, t.minute, t.isoweekday() % 7)\n"},
                           options);
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::istringstream answers(oracle.out);
  for (auto m : minutes) {
    std::int64_t year;
    std::uint32_t month, day, hour, minute, weekday;
    ASSERT_TRUE(answers >> year >> month >> day >> hour >> minute >> weekday);
    EXPECT_EQ(civil_from_days(static_cast<std::int64_t>(m / 1440)), (CivilDate{year, month, day})) << m;
    // Each field alone decides: a schedule of exactly the oracle's minute matches, one a field off does not.
    const std::string exact = std::to_string(minute) + " " + std::to_string(hour) + " " +
                              std::to_string(day) + " " + std::to_string(month) + " *";
    EXPECT_TRUE(schedule_matches_minute(cron(exact), m)) << exact << " at " << m;
    const std::string weekly =
        std::to_string(minute) + " " + std::to_string(hour) + " * * " + std::to_string(weekday);
    EXPECT_TRUE(schedule_matches_minute(cron(weekly), m)) << weekly << " at " << m;
    const std::string other_day =
        std::to_string(minute) + " " + std::to_string(hour) + " * * " + std::to_string((weekday + 1) % 7);
    EXPECT_FALSE(schedule_matches_minute(cron(other_day), m)) << other_day << " at " << m;
  }
}

TEST(BackupSchedule, EdgeCases) {
  const std::uint64_t jan1_2025 = 20'089;  // days since 1970
  auto at = [&](std::uint64_t day, std::uint64_t hour, std::uint64_t minute) {
    return day * 1440 + hour * 60 + minute;
  };
  const CronSchedule nightly = cron("0 3 * * *");
  EXPECT_TRUE(schedule_matches_minute(nightly, at(jan1_2025, 3, 0)));
  EXPECT_FALSE(schedule_matches_minute(nightly, at(jan1_2025, 3, 1)));
  EXPECT_FALSE(schedule_matches_minute(nightly, at(jan1_2025, 15, 0)));
  EXPECT_EQ(cron("0 0 * * 7"), cron("0 0 * * 0"));
  // 2024-02-29 (day 19782) exists; 2023 and 2100 have no 29 February.
  const CronSchedule leap = cron("0 12 29 2 *");
  EXPECT_TRUE(schedule_matches_minute(leap, at(19'782, 12, 0)));
  for (std::uint64_t day = 19'000; day < 19'400; ++day)  // 2022-01-08 .. 2023-02-12: no leap day
    EXPECT_FALSE(schedule_matches_minute(leap, at(day, 12, 0)));
  EXPECT_EQ(civil_from_days(47'541), (CivilDate{2100, 3, 1}));
  EXPECT_EQ(civil_from_days(47'540), (CivilDate{2100, 2, 28}));
  EXPECT_EQ(civil_from_days(11'016), (CivilDate{2000, 2, 29}));

  auto schedule = backup_schedule_from_config({{"_backup_schedule", "*/15 * * * *"}});
  ASSERT_TRUE(schedule && *schedule);
  EXPECT_EQ((*schedule)->minutes, (std::vector<std::uint8_t>{0, 15, 30, 45}));
  EXPECT_EQ(backup_schedule_from_config({}).value(), std::nullopt);
  EXPECT_EQ(backup_schedule_from_config({{"_backup_schedule", ""}}).value(), std::nullopt);
  EXPECT_EQ(backup_schedule_from_config({{"_backup_schedule", "0 3 * *"}}).error().message(),
            "backup schedule requires five cron fields");
}

class Checkpoint : public ::testing::Test {
 protected:
  fs::path state() const { return dir_.path() / "state"; }
  fs::path file() const { return state() / "backups" / "schedule-checked.json"; }
  std::string text() const { return harness::read_file(file()); }

  // One tick of the scheduler: a due backup is "started" (counted) and the checkpoint moves after it.
  bool tick(const CronSchedule& schedule, std::uint64_t now_ms, bool spawn_fails = false) {
    auto started = backup_schedule_tick(
        schedule, state(), now_ms, [&]() -> std::expected<void, appliance::ApplianceError> {
          ++spawned_;
          if (spawn_fails) return std::unexpected(appliance::ApplianceError::host("spawn failed"));
          return {};
        });
    if (spawn_fails) {
      EXPECT_FALSE(started);
      return false;
    }
    EXPECT_TRUE(started) << started.error().display();
    return started.value_or(false);
  }

  harness::TempDir dir_;
  int spawned_ = 0;
};

TEST_F(Checkpoint, FirstTickWritesAndStartsNothing) {
  const std::uint64_t t0 = 20'089 * kDay + 3 * kHour;  // 03:00 exactly, a due minute
  EXPECT_FALSE(tick(cron("* * * * *"), t0));
  EXPECT_EQ(spawned_, 0);
  EXPECT_EQ(text(), std::to_string(t0));  // plain digits, no line break
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Checkpoint, NightlyIsDueOnceAndMissedMinutesGiveOneBackup) {
  const CronSchedule nightly = cron("0 3 * * *");
  const std::uint64_t day = 20'089 * kDay;
  ASSERT_TRUE(record_schedule_checkpoint(state(), day + 2 * kHour + 59 * kMinute + 30'000));
  EXPECT_FALSE(tick(nightly, day + 2 * kHour + 59 * kMinute + 59'000));
  EXPECT_TRUE(tick(nightly, day + 3 * kHour + 10'000));  // the first tick that sees 03:00
  EXPECT_EQ(text(), std::to_string(day + 3 * kHour + 10'000));
  EXPECT_FALSE(tick(nightly, day + 3 * kHour + 40'000));
  EXPECT_FALSE(tick(nightly, day + 3 * kHour + 70'000));
  EXPECT_EQ(spawned_, 1);

  // The agent stopped over two scheduled minutes: the first tick after starts one backup for both.
  const CronSchedule quarterly = cron("*/15 * * * *");
  ASSERT_TRUE(record_schedule_checkpoint(state(), day + 10 * kHour + 1 * kMinute));
  EXPECT_TRUE(tick(quarterly, day + 10 * kHour + 31 * kMinute));
  EXPECT_FALSE(tick(quarterly, day + 10 * kHour + 31 * kMinute + 30'000));
  EXPECT_EQ(spawned_, 2);

  // A failed spawn leaves the checkpoint, so the next tick finds the backup due again.
  const std::string before = text();
  EXPECT_FALSE(tick(quarterly, day + 10 * kHour + 45 * kMinute, true));
  EXPECT_EQ(text(), before);
  EXPECT_TRUE(tick(quarterly, day + 10 * kHour + 45 * kMinute + 30'000));
}

TEST_F(Checkpoint, RefreshedHourlyWhileNothingIsDue) {
  const CronSchedule yearly = cron("0 0 1 1 *");
  const std::uint64_t t0 = 20'100 * kDay;
  ASSERT_TRUE(record_schedule_checkpoint(state(), t0));
  EXPECT_FALSE(tick(yearly, t0 + kHour - 1));
  EXPECT_EQ(text(), std::to_string(t0));
  EXPECT_FALSE(tick(yearly, t0 + kHour));
  EXPECT_EQ(text(), std::to_string(t0 + kHour));
  EXPECT_FALSE(tick(yearly, t0 + kHour + 30'000));
  EXPECT_EQ(text(), std::to_string(t0 + kHour));
}

TEST_F(Checkpoint, LookBackIsBounded) {
  // A minute that matched 401 days ago is not looked at; one 399 days ago is. The leap day matches once in
  // four years, so nothing else matches in the window.
  const std::uint64_t match_day = 19'782;  // 2024-02-29
  const CronSchedule new_year = cron("0 0 29 2 *");
  ASSERT_TRUE(record_schedule_checkpoint(state(), (match_day - 1) * kDay));
  EXPECT_FALSE(tick(new_year, (match_day + 401) * kDay - kMinute));
  EXPECT_EQ(text(), std::to_string((match_day + 401) * kDay - kMinute));  // refreshed instead
  ASSERT_TRUE(record_schedule_checkpoint(state(), (match_day - 1) * kDay));
  EXPECT_TRUE(tick(new_year, (match_day + 399) * kDay));
}

TEST_F(Checkpoint, AFutureCheckpointIsReplaced) {
  const CronSchedule every_minute = cron("* * * * *");
  const std::uint64_t now = 20'100 * kDay;
  // A clock that read a year ahead once: the checkpoint is taken back to now and nothing fires.
  ASSERT_TRUE(record_schedule_checkpoint(state(), now + 365 * kDay));
  EXPECT_FALSE(tick(every_minute, now));
  EXPECT_EQ(text(), std::to_string(now));
  EXPECT_TRUE(tick(every_minute, now + kMinute));
  // A small step back of the clock (within the hour) keeps the checkpoint and fires no minute twice.
  ASSERT_TRUE(record_schedule_checkpoint(state(), now + 30 * kMinute));
  EXPECT_FALSE(tick(every_minute, now + 10 * kMinute));
  EXPECT_EQ(text(), std::to_string(now + 30 * kMinute));
  EXPECT_FALSE(tick(every_minute, now + 30 * kMinute + 59'000));
  EXPECT_TRUE(tick(every_minute, now + 31 * kMinute));
}

TEST_F(Checkpoint, UnreadableCheckpoints) {
  const CronSchedule every_minute = cron("* * * * *");
  fs::create_directories(state() / "backups");
  harness::write_file(file(), "\"soon\"");
  auto not_number = read_schedule_checkpoint(every_minute, state(), 5 * kDay);
  ASSERT_FALSE(not_number);
  EXPECT_EQ(not_number.error().kind(), appliance::ApplianceError::Kind::Json);
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(read_schedule_checkpoint(every_minute, state(), 5 * kDay).error().message(),
            "cannot read backup schedule checkpoint");
  // A state directory that cannot hold the backup directory.
  harness::write_file(dir_.path() / "plain", "x");
  EXPECT_EQ(record_schedule_checkpoint(dir_.path() / "plain", 1).error().message(),
            "cannot create backup directory");
}

}  // namespace
}  // namespace tolvane::agent
