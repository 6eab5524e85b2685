#pragma once
// The appliance's PostgreSQL password, kept in the state store as the sealed secret `postgres` with its
// binding. A new one is made only on a host that shows no sign of an initialised database and holds
// neither the secret nor its reservation; in every other state the existing credential is checked, or a
// verified recovery is asked for. A credential is never invented for data that may already exist.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/platform/random.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kDatabaseSecretName = "postgres";

// The refusals, carried as the appliance error `Invalid`.
inline constexpr std::string_view kCredentialReserved =
    "database credential identity reserved; verified recovery required";
inline constexpr std::string_view kDataWithoutCredentials =
    "database data exists without credentials; verified recovery required";
inline constexpr std::string_view kEvidenceUnreadable = "cannot inspect database initialization evidence";
inline constexpr std::string_view kInvalidExistingCredential = "invalid existing database credential";
inline constexpr std::string_view kEntropyUnavailable = "operating system entropy unavailable";

// Fills its buffer with random bytes or fails; the system's source unless a test hands in another.
using RandomSource = std::function<std::expected<void, platform::RandomError>(std::span<std::uint8_t>)>;

// Whether an entry (file, directory or link, not followed) exists at `path`: false only for "not found";
// any other failure to read its metadata is `Invalid` "cannot inspect database initialization evidence".
[[nodiscard]] std::expected<bool, appliance::ApplianceError> inspect_database_initialization(
    const std::filesystem::path& path);

// Checks the stored PostgreSQL credential, or creates it (64 lower-case hex digits of 32 random bytes)
// when the host has neither a credential nor any evidence of an initialised database:
// `<state_dir>/infrastructure.json` (where the runtime writes it) or `infrastructure.json` in the client's
// runtime directory, the stored `postgres` definition, the `tolvane-postgres` volume. The secret and its
// binding are written in one transaction, so of two concurrent creators one stores it and the other fails
// with the store's `Credential` error. Returns the names it created: empty, or `postgres`.
[[nodiscard]] std::expected<std::set<std::string>, appliance::ApplianceError> ensure_database_credential(
    store::Store& store, std::string_view key_id, const ClusterKey& key, const host::WslcClient& client,
    const std::filesystem::path& state_dir, const RandomSource& random = {});

}  // namespace tolvane::agent
