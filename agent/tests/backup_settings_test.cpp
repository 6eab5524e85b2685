/*
 * Checks which names count as backup setting keys, printing the key on a failure.
 */
#include <gtest/gtest.h>

#include <tolvane/agent/backup_settings.hpp>

namespace tolvane::agent {
namespace {

TEST(BackupSettings, KnowsExactlyTheSevenKeys) {
  for (std::string_view key :
       {"_backup_schedule", "_backup_retention", "_backup_destination", "_backup_endpoint", "_backup_region",
        "_backup_access_key", "_backup_secret_key"})
    EXPECT_TRUE(is_backup_config_key(key)) << key;
  // Near misses are refused too: the bare prefix, a trailing space and upper case, so matching is
  // exact.
  for (std::string_view key : {"", "_backup", "_backup_schedule ", "_BACKUP_REGION", "max_connections"})
    EXPECT_FALSE(is_backup_config_key(key)) << key;
}

}  // namespace
}  // namespace tolvane::agent
