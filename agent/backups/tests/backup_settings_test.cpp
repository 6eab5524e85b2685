/*
 * Tests how backup settings are read, from one cron field through a whole schedule to the full set
 * of config values. The parsers are called on text alone, without files, clock or host, so each
 * test stands by itself. Many cases sit in tables of input and expected result, where a refusal is
 * pinned by its exact message. The message tells one refusal from another, so inputs with two
 * mistakes also show which check runs first.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/backups/backup_settings.hpp>

namespace tolvane::agent {
namespace {

using Values = std::vector<std::uint8_t>;

// Both ends are included. The counter is wider than the values because a uint8_t could never pass
// a last of 255, and the loop would not end.
Values range(std::uint8_t first, std::uint8_t last) {
  Values values;
  for (unsigned v = first; v <= last; ++v)
    values.push_back(static_cast<std::uint8_t>(v));
  return values;
}

TEST(BackupSettings, KnowsExactlyTheSevenKeys) {
  for (std::string_view key :
       {"_backup_schedule", "_backup_retention", "_backup_destination", "_backup_endpoint", "_backup_region",
        "_backup_access_key", "_backup_secret_key"})
    EXPECT_TRUE(is_backup_config_key(key)) << key;
  // Near misses: the empty key, the bare prefix, a trailing blank, other case, and a server
  // setting. The whole key has to match, byte for byte.
  for (std::string_view key : {"", "_backup", "_backup_schedule ", "_BACKUP_REGION", "max_connections"})
    EXPECT_FALSE(is_backup_config_key(key)) << key;
  EXPECT_EQ(default_backup_region(), "us-east-1");
}

TEST(BackupSettings, CronFields) {
  // With values set, refusal is not looked at. Without them the field must fail with that message,
  // which is the common one unless a row gives another.
  struct Case {
    std::string_view text;
    std::uint8_t min, max;
    std::optional<Values> values;  // none: refused
    std::string_view refusal = "invalid backup cron field";
  };
  const Case cases[] = {
      {"*", 0, 59, range(0, 59)},
      {"*/15", 0, 59, Values{0, 15, 30, 45}},
      {"5/20", 0, 59, Values{5, 25, 45}},
      {"1-10/3", 0, 59, Values{1, 4, 7, 10}},
      {"7", 0, 59, Values{7}},
      {"+7", 0, 59, Values{7}},
      {"3,1,2,3", 0, 59, Values{1, 2, 3}},
      {"50-59/65535", 0, 59, Values{50}},
      {"*/7", 1, 31, Values{1, 8, 15, 22, 29}},
      {"59", 0, 59, Values{59}},
      {"60", 0, 59, std::nullopt},
      {"0", 1, 31, std::nullopt},
      {"1,,2", 0, 59, std::nullopt},
      {"", 0, 59, std::nullopt},
      {",1", 0, 59, std::nullopt},
      {"+", 0, 59, std::nullopt},
      {"++1", 0, 59, std::nullopt},
      {"-1", 0, 59, std::nullopt},
      {"1-", 0, 59, std::nullopt},
      {"a", 0, 59, std::nullopt},
      {"1.5", 0, 59, std::nullopt},
      {"*/0", 0, 59, std::nullopt},
      {"*/65536", 0, 59, std::nullopt},
      {"*/5/2", 0, 59, std::nullopt},
      {"*-5", 0, 59, std::nullopt},
      {"**", 0, 59, std::nullopt},
      {"99999", 0, 59, std::nullopt},
      {"30-10", 0, 59, std::nullopt, "descending backup cron range"},
      {"30-10/5", 0, 59, std::nullopt, "descending backup cron range"},
      {"30-70", 0, 59, std::nullopt},
      {"5-5", 0, 59, Values{5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_cron_field(c.text, c.min, c.max);
    if (c.values) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(*parsed, *c.values);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), appliance::ApplianceError::Kind::Invalid);
      EXPECT_EQ(parsed.error().message(), c.refusal);
    }
  }
}

TEST(BackupSettings, CronSchedules) {
  auto daily = parse_cron("0 3 * * *");
  ASSERT_TRUE(daily);
  // The lists are minutes, hours, days of the month, months and weekdays, and a star is stored as
  // all the values of its field.
  EXPECT_EQ(*daily, (CronSchedule{Values{0}, Values{3}, range(1, 31), range(1, 12), range(0, 6)}));

  // 7 and 0 both name Sunday.
  EXPECT_EQ(parse_cron("0 0 * * 7").value(), parse_cron("0 0 * * 0").value());
  EXPECT_EQ(parse_cron("0 0 * * 0").value().weekdays, Values{0});
  // 0-7 covers eight numbers; 7 turns into 0 and the duplicate goes, leaving 0 to 6.
  EXPECT_EQ(parse_cron("0 0 * * 0-7").value().weekdays, range(0, 6));
  // 7 becomes 0 and the list stays sorted, so 5, 6, 7 ends as 0, 5, 6.
  EXPECT_EQ(parse_cron("0 0 * * 5-7").value().weekdays, (Values{0, 5, 6}));
  // A day range that covers the whole month counts as no constraint, so it may stand beside a
  // weekday. A single day, as in 0 0 1 * 1 below, may not.
  EXPECT_TRUE(parse_cron("0 0 1-31 * 1"));
  EXPECT_TRUE(parse_cron("0 0 29 2 *"));
  // Runs of white space of any kind separate fields.
  EXPECT_EQ(parse_cron(" \t0  3\u00a0*\n* *  ").value(), *daily);

  struct Case {
    std::string_view text;
    std::string_view refusal;
  };
  // The first bad field from the left gives the error: in 30-10 99 the descending minutes win over
  // the hour out of range, and in 99 5-1 the minute out of range wins over the descending hours.
  // Blank text has no fields, so it fails on the count. 60, 24, 32, 13 and 8 are each one past the
  // limit of their field; weekdays go up to 7 because of the second name for Sunday.
  const Case refused[] = {
      {"0 3 * *", "backup schedule requires five cron fields"},
      {"0 3 * * * *", "backup schedule requires five cron fields"},
      {"   ", "backup schedule requires five cron fields"},
      {"0 0 1 * 1", "combined cron day constraints are unsupported"},
      {"60 * * * *", "invalid backup cron field"},
      {"* 24 * * *", "invalid backup cron field"},
      {"* * 32 * *", "invalid backup cron field"},
      {"* * * 13 *", "invalid backup cron field"},
      {"* * * * 8", "invalid backup cron field"},
      {"30-10 * * * *", "descending backup cron range"},
      // The first failing field decides.
      {"30-10 99 * * *", "descending backup cron range"},
      {"99 5-1 * * *", "invalid backup cron field"},
      {"*/0 * * * *", "invalid backup cron field"},
  };
  for (const Case& c : refused) {
    auto parsed = parse_cron(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.refusal) << c.text;
  }
}

TEST(BackupSettings, Defaults) {
  // An empty value counts as an absent one. That is why an empty region or access key passes here
  // without a destination, while a region with text is refused in RefusalsInOrder.
  for (const TextMap& config : {TextMap{}, TextMap{{"_backup_region", ""}},
                                TextMap{{"_backup_schedule", ""}, {"_backup_retention", ""}},
                                TextMap{{"_backup_destination", ""}, {"_backup_access_key", ""}}}) {
    auto settings = parse_backup_settings(config);
    ASSERT_TRUE(settings) << settings.error().display();
    // Without settings seven backups are kept and there is no S3 target.
    EXPECT_EQ(*settings, (BackupSettings{7, std::nullopt}));
  }
}

TEST(BackupSettings, ReadsAllSettings) {
  // Some values are changed and some kept: the plus sign of the retention is accepted and both
  // slashes at the end of the destination are cut, but the endpoint keeps its slash, the region
  // its capital and the secret key its quotes and shell characters. The schedule is given too, but
  // the expected result has no place for it.
  auto settings = parse_backup_settings({{"_backup_schedule", "*/30 * * * 1-5"},
                                         {"_backup_retention", "+30"},
                                         {"_backup_destination", "s3://backups.example-1/shop/db//"},
                                         {"_backup_endpoint", "https://s3.example:9000/"},
                                         {"_backup_region", "eu-West-3"},
                                         {"_backup_access_key", "AKIAEXAMPLE"},
                                         {"_backup_secret_key", "s3cr3t/+=\"'$;|"}});
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_EQ(*settings,
            (BackupSettings{30, S3Target{"s3://backups.example-1/shop/db", "eu-West-3",
                                         "https://s3.example:9000/", "AKIAEXAMPLE", "s3cr3t/+=\"'$;|"}}));

  // With a bare bucket the slash goes too, the region falls back to the default, and the endpoint
  // and both keys stay unset.
  auto bucket_only = parse_backup_settings({{"_backup_destination", "s3://my-bucket/"}});
  ASSERT_TRUE(bucket_only);
  EXPECT_EQ(bucket_only->s3,
            (S3Target{"s3://my-bucket", "us-east-1", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(parse_backup_settings({{"_backup_destination", "s3://my-bucket"}})->s3->destination,
            "s3://my-bucket");
  // 3650 and 1 are the ends of the accepted range; 3651 and 0 are among the refusals below.
  EXPECT_EQ(parse_backup_settings({{"_backup_retention", "3650"}})->retention, 3650);
  EXPECT_EQ(parse_backup_settings({{"_backup_retention", "1"}})->retention, 1);
}

TEST(BackupSettings, RefusalsInOrder) {
  struct Case {
    std::string name;
    TextMap config;
    std::string_view refusal;
  };
  const std::string dest = "_backup_destination";
  // The checks run in this order: unknown keys, schedule, retention, destination, endpoint,
  // region, credentials. Rows named "before" mostly carry two mistakes and expect the message of
  // the earlier check. A bad retention shares the message of a bad cron field. 65543 is 65536 + 7
  // and would pass as 7 if it were cut to 16 bits. The endpoint with a NUL states its length: 8
  // for the scheme and slashes, 10 for the host, the NUL and the x make 20. Without the length the
  // string would end at the NUL.
  const Case cases[] = {
      {"unknown key", {{"max_connections", "10"}}, "unsupported PostgreSQL config key"},
      {"unknown key with an empty value", {{"shared_buffers", ""}}, "unsupported PostgreSQL config key"},
      {"unknown key before a bad schedule",
       {{"_backup_schedule", "x"}, {"work_mem", "4MB"}},
       "unsupported PostgreSQL config key"},
      {"schedule", {{"_backup_schedule", "0 3 * *"}}, "backup schedule requires five cron fields"},
      {"schedule before retention",
       {{"_backup_schedule", "0 0 1 * 1"}, {"_backup_retention", "0"}},
       "combined cron day constraints are unsupported"},
      {"retention 0", {{"_backup_retention", "0"}}, "invalid backup cron field"},
      {"retention 3651", {{"_backup_retention", "3651"}}, "invalid backup cron field"},
      {"retention beyond 16 bits", {{"_backup_retention", "65543"}}, "invalid backup cron field"},
      {"retention with a sign alone", {{"_backup_retention", "+"}}, "invalid backup cron field"},
      {"negative retention", {{"_backup_retention", "-7"}}, "invalid backup cron field"},
      {"retention with blanks", {{"_backup_retention", " 7"}}, "invalid backup cron field"},
      {"retention before destination",
       {{"_backup_retention", "x"}, {dest, "ftp://b"}},
       "invalid backup cron field"},
      {"destination scheme", {{dest, "https://bucket/x"}}, "backup destination must be s3://bucket/prefix"},
      {"destination scheme case", {{dest, "S3://bucket"}}, "backup destination must be s3://bucket/prefix"},
      {"upper-case bucket", {{dest, "s3://My-Bucket/x"}}, "invalid S3 backup destination"},
      {"empty bucket", {{dest, "s3:///x"}}, "invalid S3 backup destination"},
      {"scheme alone", {{dest, "s3://"}}, "invalid S3 backup destination"},
      {"query", {{dest, "s3://b/x?y"}}, "invalid S3 backup destination"},
      {"fragment", {{dest, "s3://b/x#y"}}, "invalid S3 backup destination"},
      {"underscore in bucket", {{dest, "s3://my_bucket"}}, "invalid S3 backup destination"},
      {"line feed in prefix", {{dest, "s3://b/x\ny"}}, "invalid S3 backup destination"},
      {"C1 control in prefix", {{dest, "s3://b/x\u0085"}}, "invalid S3 backup destination"},
      {"destination before endpoint",
       {{dest, "s3://B"}, {"_backup_endpoint", "ftp://x"}},
       "invalid S3 backup destination"},
      {"endpoint scheme",
       {{dest, "s3://b"}, {"_backup_endpoint", "ftp://s3.example"}},
       "invalid backup endpoint"},
      {"endpoint scheme case",
       {{dest, "s3://b"}, {"_backup_endpoint", "HTTPS://s3.example"}},
       "invalid backup endpoint"},
      {"endpoint without host",
       {{dest, "s3://b"}, {"_backup_endpoint", "https://"}},
       "invalid backup endpoint"},
      {"endpoint host beginning with a slash",
       {{dest, "s3://b"}, {"_backup_endpoint", "http:///s3"}},
       "invalid backup endpoint"},
      {"endpoint with user info",
       {{dest, "s3://b"}, {"_backup_endpoint", "https://u:p@s3.example"}},
       "invalid backup endpoint"},
      {"endpoint with @ in the path",
       {{dest, "s3://b"}, {"_backup_endpoint", "https://s3.example/@x"}},
       "invalid backup endpoint"},
      {"endpoint with a space",
       {{dest, "s3://b"}, {"_backup_endpoint", "https://s3.example /"}},
       "invalid backup endpoint"},
      {"endpoint with an ideographic space",
       {{dest, "s3://b"}, {"_backup_endpoint", "https://s3\u3000.example"}},
       "invalid backup endpoint"},
      {"endpoint with a NUL",
       {{dest, "s3://b"}, {"_backup_endpoint", std::string("https://s3.example\0x", 20)}},
       "invalid backup endpoint"},
      {"endpoint with an escape",
       {{dest, "s3://b"}, {"_backup_endpoint", "https://s3.example\x1b[0m"}},
       "invalid backup endpoint"},
      {"endpoint before region",
       {{dest, "s3://b"}, {"_backup_endpoint", "x"}, {"_backup_region", "a b"}},
       "invalid backup endpoint"},
      {"region with a space", {{dest, "s3://b"}, {"_backup_region", "us east"}}, "invalid backup region"},
      {"region with an underscore",
       {{dest, "s3://b"}, {"_backup_region", "us_east_1"}},
       "invalid backup region"},
      {"region beyond ASCII", {{dest, "s3://b"}, {"_backup_region", "eu-wést"}}, "invalid backup region"},
      {"region before credentials",
       {{dest, "s3://b"}, {"_backup_region", "?"}, {"_backup_access_key", "a"}},
       "invalid backup region"},
      {"access key alone",
       {{dest, "s3://b"}, {"_backup_access_key", "a"}},
       "both backup credentials are required"},
      {"secret key alone",
       {{dest, "s3://b"}, {"_backup_secret_key", "s"}},
       "both backup credentials are required"},
      {"secret key with an empty access key",
       {{dest, "s3://b"}, {"_backup_access_key", ""}, {"_backup_secret_key", "s"}},
       "both backup credentials are required"},
      {"access key with a space",
       {{dest, "s3://b"}, {"_backup_access_key", "a b"}, {"_backup_secret_key", "s"}},
       "invalid backup credential"},
      {"secret key with a line feed",
       {{dest, "s3://b"}, {"_backup_access_key", "a"}, {"_backup_secret_key", "s\n"}},
       "invalid backup credential"},
      {"secret key with a DEL",
       {{dest, "s3://b"}, {"_backup_access_key", "a"}, {"_backup_secret_key", "s\x7f"}},
       "invalid backup credential"},
      {"secret key with a no-break space",
       {{dest, "s3://b"}, {"_backup_access_key", "a"}, {"_backup_secret_key", "s\u00a0"}},
       "invalid backup credential"},
      {"region without destination",
       {{"_backup_region", "us-east-1"}},
       "S3 settings require a backup destination"},
      {"endpoint without destination",
       {{"_backup_endpoint", "https://s3.example"}},
       "S3 settings require a backup destination"},
      {"credentials without destination",
       {{"_backup_access_key", "a"}, {"_backup_secret_key", "s"}},
       "S3 settings require a backup destination"},
      {"empty destination counts as absent",
       {{dest, ""}, {"_backup_region", "x"}},
       "S3 settings require a backup destination"},
  };
  for (const Case& c : cases) {
    // The row's name goes into the failure output, since many rows share a message.
    SCOPED_TRACE(c.name);
    auto settings = parse_backup_settings(c.config);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().kind(), appliance::ApplianceError::Kind::Invalid);
    EXPECT_EQ(settings.error().message(), c.refusal);
  }
}

TEST(BackupSettings, RefusalsNeverCarryTheValues) {
  // The space in the middle makes the key invalid, so the error arises while the secret itself is
  // being checked.
  const std::string secret = "wJalrXUtnFEMI K7MDENG";
  auto settings = parse_backup_settings(
      {{"_backup_destination", "s3://b"}, {"_backup_access_key", "AKIA"}, {"_backup_secret_key", secret}});
  ASSERT_FALSE(settings);
  // display() puts a fixed text before the message; matching it whole leaves no room for the
  // value.
  EXPECT_EQ(settings.error().display(),
            "unsupported or invalid appliance command: invalid backup credential");
  // The debug form is not pinned, so it is searched for the first five characters, which would
  // also catch a shortened value.
  EXPECT_EQ(settings.error().debug().find("wJalr"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::agent
