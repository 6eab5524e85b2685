/*
 * Guards the database images during an app release: the resolved set must first pass as complete
 * and pinned, then its database digests are compared with those in the installed journal.
 */
#include <optional>
#include <string>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/runtime/database_digests.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>

namespace tolvane::agent {

namespace {

// A missing key gives nullopt, so two absent entries compare equal and an entry on one side alone
// counts as a change.
std::optional<std::string> entry(const ResolvedImages& images, const std::string& key) {
  auto found = images.find(key);
  if (found == images.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::expected<appliance::OperationJournal, ApplianceError> journal_of_operation(
    const store::OperationRecord& operation) {
  return parse_journal(operation.journal);
}

std::expected<ResolvedImages, ApplianceError> check_release_database_digests(
    const Intent& intent, const appliance::OperationJournal* installed, const ResolvedImages& resolved) {
  if (auto pinned = check_resolved_images(resolved, intent); !pinned)
    return std::unexpected(std::move(pinned.error()));
  // Without an installed journal there is no digest to keep, so the resolved set passes once its
  // pins are checked.
  if (installed == nullptr) return resolved;
  const ResolvedImages& before = installed->resolved_images;
  const auto changed = [] {
    return std::unexpected(ApplianceError::invalid("database digest changed during app release"));
  };
  if (entry(before, "postgres") != entry(resolved, "postgres")) return changed();
  // Valkey joining the appliance brings a digest nothing was installed under; only an installed Valkey
  // has one to keep.
  if (intent_has_valkey(intent) && before.contains("valkey") &&
      entry(before, "valkey") != entry(resolved, "valkey"))
    return changed();
  return resolved;
}

}  // namespace tolvane::agent
