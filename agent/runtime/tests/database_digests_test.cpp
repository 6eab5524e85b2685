// The database digests a release rollout must leave alone, and the journal of a stored operation.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/runtime/database_digests.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>

#include "runtime_fixture.hpp"

namespace tolvane::agent {
namespace {

using appliance::OperationJournal;
using testing::digest_of;

// Rows tell a kept image from a changed one by this character alone, so the same character has to
// stand for the same digest throughout the table.
std::string app(char c) {
  return "registry.test/acme/app@sha256:" + digest_of(c);
}
std::string postgres(char c) {
  return "docker.io/library/postgres@sha256:" + digest_of(c);
}
std::string valkey(char c) {
  return "docker.io/valkey/valkey@sha256:" + digest_of(c);
}

// Each row compares the images a release resolved with those in the installed journal. App may
// move from '1' to '7' and pass, while postgres going from '2' to '8' is refused.
TEST(DatabaseDigests, AReleaseKeepsTheInstalledDatabaseDigests) {
  const ResolvedImages without_valkey = {{"app", app('1')}, {"postgres", postgres('2')}};
  const ResolvedImages with_valkey = {
      {"app", app('1')}, {"postgres", postgres('2')}, {"valkey", valkey('3')}};
  struct Row {
    const char* name;
    // False erases valkey from the fixture's intent; true relies on the fixture naming it already.
    bool release_has_valkey;
    // Empty means no installed journal at all, which differs from a journal that lacks an image:
    // the first has no digest to keep, the second is refused when postgres is absent.
    std::optional<ResolvedImages> installed;
    ResolvedImages resolved;
    // Null marks a row that must be accepted; otherwise this is the exact message expected.
    const char* refusal;
  };
  const char* kChanged = "database digest changed during app release";
  const Row rows[] = {
      {"first release", true, std::nullopt, with_valkey, nullptr},
      {"first release with another digest",
       false,
       std::nullopt,
       {{"app", app('1')}, {"postgres", postgres('9')}},
       nullptr},
      {"a new app only", false, without_valkey, {{"app", app('7')}, {"postgres", postgres('2')}}, nullptr},
      {"same images with valkey",
       true,
       with_valkey,
       {{"app", app('7')}, {"postgres", postgres('2')}, {"valkey", valkey('3')}},
       nullptr},
      // Valkey joins: nothing was installed under "valkey", so there is no digest to keep.
      {"valkey added", true, without_valkey, with_valkey, nullptr},
      // Valkey leaves: the release resolves none; retirement takes the unit away later.
      {"valkey dropped", false, with_valkey, without_valkey, nullptr},
      {"postgres changed", false, without_valkey, {{"app", app('1')}, {"postgres", postgres('8')}}, kChanged},
      {"postgres changed while valkey is added",
       true,
       without_valkey,
       {{"app", app('1')}, {"postgres", postgres('8')}, {"valkey", valkey('3')}},
       kChanged},
      {"installed valkey changed",
       true,
       with_valkey,
       {{"app", app('1')}, {"postgres", postgres('2')}, {"valkey", valkey('4')}},
       kChanged},
      {"installed journal without postgres", false, ResolvedImages{{"app", app('1')}}, without_valkey,
       kChanged},
      // The pinning rules come first, whatever was installed.
      {"unpinned",
       false,
       without_valkey,
       {{"app", app('1')}, {"postgres", "docker.io/library/postgres:15"}},
       "host returned unpinned image"},
      {"incomplete", true, without_valkey, without_valkey, "incomplete resolved images"},
      {"valkey the release lacks", false, with_valkey, with_valkey, "unknown resolved image"},
  };
  for (const Row& row : rows) {
    Intent intent = testing::release_intent();
    if (!row.release_has_valkey) intent.databases.erase("valkey");
    OperationJournal installed;
    if (row.installed) installed.resolved_images = *row.installed;
    // The journal goes in by pointer, and null stands for a first release, so postgres '9' passes
    // there with nothing to compare against.
    auto checked = check_release_database_digests(intent, row.installed ? &installed : nullptr, row.resolved);
    if (row.refusal == nullptr) {
      ASSERT_TRUE(checked) << row.name << ": " << checked.error().display();
      // Success hands back the newly resolved images, not the installed ones: "a new app only"
      // must yield app '7'.
      EXPECT_EQ(*checked, row.resolved) << row.name;
      continue;
    }
    ASSERT_FALSE(checked) << row.name;
    // Every refusal in the table shares this kind, so only the message shows which rule fired.
    EXPECT_EQ(checked.error().kind(), ApplianceError::Kind::Invalid) << row.name;
    EXPECT_EQ(checked.error().message(), row.refusal) << row.name;
  }
}

// A journal written as text and stored as the record's bytes must come back equal in every
// compared field.
TEST(DatabaseDigests, TheJournalOfAStoredOperation) {
  OperationJournal journal;
  journal.operation_id = 12;
  journal.revision = "rel-1";
  journal.resolved_images = {{"app", app('1')}, {"postgres", postgres('2')}};
  store::OperationRecord record;
  record.id = 12;
  const std::string text = serialize_journal(journal);
  record.journal.assign(text.begin(), text.end());
  auto parsed = journal_of_operation(record);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(*parsed, journal);

  // Empty text, a cut-off object, and valid JSON that has no revision or rollout: the Json kind
  // covers a wrong shape as well as bad syntax.
  for (const std::string broken : {"", "{", R"({"initial":false,"resolved_images":{}})"}) {
    // Assigning replaces the earlier bytes, so the record can be reused and only its journal
    // differs between passes.
    record.journal.assign(broken.begin(), broken.end());
    auto refused = journal_of_operation(record);
    ASSERT_FALSE(refused) << broken;
    EXPECT_EQ(refused.error().kind(), ApplianceError::Kind::Json) << broken;
  }
}

}  // namespace
}  // namespace tolvane::agent
