#pragma once
// The state database handle: one SQLite connection on `state.db`, its schema, its error type and the
// records its queries return. Every user (each command, each local API request, the operation worker,
// the run task) opens its own handle; nothing of the store is shared in memory.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::store {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text (a JSON journal, an identity text) as the store takes them.
[[nodiscard]] inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class StoreError {
 public:
  enum class Kind {
    Database,           // any failure of SQLite; carries its message
    Serialization,      // building the associated data of a secret; carries the JSON error
    Conflict,           // a command or request id came again with another payload
    QueueFull,          // admission found the queue at its limit
    InvalidTransition,  // a phase change or finish that the operation's state refuses
    InvalidInput,       // an empty required field, capacity 0, a cursor out of range
    Credential,         // a secret is missing, corrupt, sealed under another key, or already stored
  };

  explicit StoreError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The underlying text of Database and Serialization; empty for the other kinds.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string display() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, StoreError>;

namespace detail {
class Connection;
struct Access;
}  // namespace detail

class Store {
 public:
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The most unfinished operations that admission of control-plane commands accepts.
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  friend struct detail::Access;
  Store(std::unique_ptr<detail::Connection> connection, std::size_t capacity);

  std::unique_ptr<detail::Connection> connection_;
  std::size_t capacity_;
};

// How long a statement waits for another connection's write lock before it fails as locked.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

// Opens (or creates) the database at `path`, whose directory must exist, applies the connection
// settings and creates the seven tables when missing. Capacity 0 is refused before anything is opened.
// `busy_timeout` is for tests that see the lock wait run out without waiting the real one.
[[nodiscard]] Result<Store> open_store(const std::filesystem::path& path, std::size_t capacity,
                                       std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);

// The capacity every caller passes.
inline constexpr std::size_t kDefaultCapacity = 64;

// Phase words. `accepted` starts every operation, `completed` and `failed` end it; the 17 words
// between are written by `update_operation_phase`.
namespace phase {
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::array<std::string_view, 17> kIntermediate = {
    "pulling",         "starting",           "waiting-ready",     "switching",
    "retiring-old",    "cleaning-candidate", "recovery-required", "local-prepare",
    "local-stop",      "local-start",        "local-ready",       "postgres-prepare",
    "postgres-backup", "postgres-stop",      "postgres-start",    "postgres-ready",
    "postgres-commit",
};
}  // namespace phase

[[nodiscard]] bool is_intermediate_phase(std::string_view word);
// Finished means `completed` or `failed`; every other word (also `recovery-required`) is unfinished.
[[nodiscard]] bool is_finished_phase(std::string_view word);

// A row of `operations` without its identity.
struct OperationRecord {
  std::int64_t id = 0;
  std::string appliance;
  std::string command;
  std::string phase;
  Bytes descriptor;  // the sealed intent
  Bytes journal;     // JSON text of the operation journal; empty at admission
  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

// The input of both admissions.
struct AdmissionRequest {
  std::string appliance;
  std::string command;      // the command id; for a local command the operator's request id
  std::string correlation;  // the control-plane correlation id; unused by local commands
  Bytes identity;           // the payload identity (SHA-256 of the encoded command)
  Bytes descriptor;         // the sealed intent
};

struct Admission {
  std::string appliance;
  std::string command;
  std::int64_t operation = 0;
  bool existing = false;  // the request was already recorded and nothing was inserted
  friend bool operator==(const Admission&, const Admission&) = default;
};

}  // namespace tolvane::store
