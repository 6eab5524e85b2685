#pragma once
// What a release rollout may not change: the database images the appliance has installed. The pulling
// step checks the images it resolved against the journal of the last completed operation, which it reads
// from the stored operation.

#include <expected>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

// The stored operation's journal, parsed; `Json` when it does not parse (an empty journal does not).
[[nodiscard]] std::expected<appliance::OperationJournal, ApplianceError> journal_of_operation(
    const store::OperationRecord& operation);

// The release's resolved images when they pin the intent completely and leave the installed database
// digests alone: the "postgres" entries of the release and of the installed journal (`installed`, null
// when nothing was ever installed) must be equal or both absent, and so must the "valkey" entries when
// both the release and the installed journal have one. A release that adds Valkey brings a digest the
// installed journal has none of; one that drops it has none itself: neither is a change of an installed
// database. A difference is "database digest changed during app release".
[[nodiscard]] std::expected<ResolvedImages, ApplianceError> check_release_database_digests(
    const Intent& intent, const appliance::OperationJournal* installed, const ResolvedImages& resolved);

}  // namespace tolvane::agent
