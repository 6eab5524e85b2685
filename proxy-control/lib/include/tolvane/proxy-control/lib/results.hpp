#pragma once
// The results of the controller's commands, one record each: the controller writes a result from its
// record and a client reads it back with the same field table, so each key is spelled once. A response
// carries its result as a free value (so a recorded outcome replays byte for byte and the framing needs no
// knowledge of the command); `result_to_value` and `result_from_value` convert between the two.
//
// Reading is lenient, as a client of a newer or an odd controller must be: keys a record does not know are
// skipped, and a member that is absent, null or of another type reads as none (`Lenient`), so the client's
// own checks say what it missed; an object or a list that is there must be what its record says. Written free
// values have their keys in byte order, whatever the order here.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tolvane/json/input.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace tolvane::proxy_control {

// A member of a result: none when absent, null or of another type; written as its value, or null.
template <class T>
class Lenient {
 public:
  Lenient() = default;
  Lenient(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): none, as for std::optional
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Lenient> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
      Lenient(U&& value)  // NOLINT(google-explicit-constructor): a value is a present member
      : value_(std::forward<U>(value)) {}

  [[nodiscard]] bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  [[nodiscard]] T& operator*() { return *value_; }
  [[nodiscard]] const T& operator*() const { return *value_; }
  [[nodiscard]] T* operator->() { return &*value_; }
  [[nodiscard]] const T* operator->() const { return &*value_; }
  void reset() { value_.reset(); }

  bool operator==(const Lenient&) const = default;
  // Present and equal to `other`.
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Lenient> &&
           requires(const T& t, const U& u) {
             { t == u } -> std::convertible_to<bool>;
           }) bool
  operator==(const U& other) const {
    return value_.has_value() && *value_ == other;
  }

 private:
  std::optional<T> value_;
};

// Whether the next value has the JSON type a member of type T takes; a record takes its array form too.
template <class T>
constexpr bool token_fits(json::Token token) {
  if constexpr (std::is_same_v<T, bool>) {
    return token == json::Token::Boolean;
  } else if constexpr (std::is_integral_v<T>) {
    return token == json::Token::Number;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return token == json::Token::String;
  } else {
    return token == json::Token::Object || token == json::Token::Array;
  }
}

// Absent, null or of another JSON type, a member is none, and so is a number out of its range; an object
// or array that is there must hold what its record says. A value of another type is skipped, never copied.
template <class T>
struct LenientKind {
  [[nodiscard]] std::string expecting() const { return json::kind_of<T>().expecting(); }
  [[nodiscard]] json::Result<void> read(json::Input& in, Lenient<T>& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (!token_fits<T>(*token)) {
      out.reset();
      return in.skip();
    }
    T value{};
    if (auto r = json::kind_of<T>().read(in, value); !r) {
      // A scalar's value has been consumed whole when only its range was wrong.
      constexpr bool kScalar = std::is_integral_v<T> || std::is_same_v<T, std::string>;
      if (!kScalar || r.error().kind != json::Error::Kind::Data) return r;
      out.reset();
      return {};
    }
    out = std::move(value);
    return {};
  }
  [[nodiscard]] json::Result<void> write(json::Output& out, const Lenient<T>& value) const {
    if (!value) {
      out.null();
      return {};
    }
    return json::kind_of<T>().write(out, *value);
  }
};
template <class T>
constexpr LenientKind<T> json_kind(std::type_identity<Lenient<T>>) {
  return {};
}

// For members that only some answers carry: left out when none.
template <class T>
constexpr bool left_out(const Lenient<T>& value) {
  return !value.has_value();
}

// ---- what a worker reports of itself (inside the runtime status) ----

struct ListenerHealth {
  Lenient<std::string> address;  // the listening address as its text
  Lenient<bool> healthy;         // its accept loop still runs
  bool operator==(const ListenerHealth&) const = default;
};

// A worker's answer to a status request, or {"healthy": false} when it gave none.
struct WorkerReport {
  Lenient<bool> accepting;
  Lenient<std::map<std::string, std::uint64_t>> active;  // requests in flight per upstream incarnation
  Lenient<std::vector<proxy::CertificateStatus>> certificates;
  Lenient<std::uint64_t> connections;
  Lenient<std::uint64_t> generation;
  Lenient<bool> healthy;
  Lenient<std::vector<Lenient<ListenerHealth>>> listeners;
  bool operator==(const WorkerReport&) const = default;
};

struct WorkerEntry {
  Lenient<std::int64_t> pid;  // none once the process has been reaped
  WorkerReport status;
  Lenient<std::uint64_t> worker_id;
  bool operator==(const WorkerEntry&) const = default;
};

// The supervisor's part of a status: its workers and what they run.
struct RuntimeStatus {
  Lenient<WorkerEntry> current;
  Lenient<std::uint64_t> generation;
  std::vector<WorkerEntry> retiring;  // oldest first
  Lenient<std::string> staged_token;
  Lenient<std::string> supervisor_replacement;
  bool operator==(const RuntimeStatus&) const = default;
};

// ---- the controller's results ----

// `hello`, `get_status`, `get_drain_status` and `acquire_controller`; `watch_status` adds `changed` and
// `full_snapshot`.
struct ControllerStatus {
  Lenient<std::uint64_t> accepted_generation;
  Lenient<std::uint64_t> active_generation;
  Lenient<std::string> boot_id;
  Lenient<bool> changed;
  Lenient<std::uint64_t> controller_epoch;
  Lenient<std::string> digest;  // of the accepted snapshot; none before the first commit
  Lenient<bool> full_snapshot;
  Lenient<std::uint64_t> highest_operation;
  Lenient<std::string> prepared_token;
  json::Value recovery_health;  // null once recovery is complete
  Lenient<std::uint64_t> retired_operation;
  Lenient<RuntimeStatus> runtime;
  Lenient<std::uint64_t> sequence;
  bool operator==(const ControllerStatus&) const = default;
};

// `prepare_snapshot`.
struct PreparedResult {
  Lenient<std::string> token;
  bool operator==(const PreparedResult&) const = default;
};

// `commit_snapshot` once the snapshot runs.
struct ActivatedResult {
  Lenient<std::uint64_t> active_generation;
  Lenient<std::string> digest;
  bool operator==(const ActivatedResult&) const = default;
};

// The result of an "activation_pending" refusal: committed, not yet running.
struct PendingActivation {
  Lenient<std::uint64_t> accepted_generation;
  bool operator==(const PendingActivation&) const = default;
};

// `drain_upstream`.
struct DrainedResult {
  Lenient<std::uint64_t> active;  // requests still in flight on the incarnation
  Lenient<bool> fenced;
  Lenient<std::string> incarnation;
  bool operator==(const DrainedResult&) const = default;
};

// `stage_worker`.
struct StagedResult {
  Lenient<std::string> token;
  bool operator==(const StagedResult&) const = default;
};

// `activate_worker`.
struct WorkerActivatedResult {
  Lenient<std::uint64_t> worker_id;
  bool operator==(const WorkerActivatedResult&) const = default;
};

// ---- field tables ----

constexpr auto json_kind(std::type_identity<ListenerHealth>) {
  using json::Presence;
  return json::record("ListenerHealth", json::Unknown::Skip,
                      json::field("address", &ListenerHealth::address, Presence::Optional),
                      json::field("healthy", &ListenerHealth::healthy, Presence::Optional));
}

constexpr auto json_kind(std::type_identity<WorkerReport>) {
  using json::Presence;
  using R = WorkerReport;
  return json::record("WorkerReport", json::Unknown::Skip,
                      json::field("accepting", &R::accepting, Presence::Optional, left_out),
                      json::field("active", &R::active, Presence::Optional, left_out),
                      json::field("certificates", &R::certificates, Presence::Optional, left_out),
                      json::field("connections", &R::connections, Presence::Optional, left_out),
                      json::field("generation", &R::generation, Presence::Optional, left_out),
                      json::field("healthy", &R::healthy, Presence::Optional, left_out),
                      json::field("listeners", &R::listeners, Presence::Optional, left_out));
}

constexpr auto json_kind(std::type_identity<WorkerEntry>) {
  using json::Presence;
  return json::record("WorkerEntry", json::Unknown::Skip,
                      json::field("pid", &WorkerEntry::pid, Presence::Optional),
                      json::field("status", &WorkerEntry::status, Presence::Optional),
                      json::field("worker_id", &WorkerEntry::worker_id, Presence::Optional));
}

constexpr auto json_kind(std::type_identity<RuntimeStatus>) {
  using json::Presence;
  using R = RuntimeStatus;
  return json::record("RuntimeStatus", json::Unknown::Skip,
                      json::field("current", &R::current, Presence::Optional),
                      json::field("generation", &R::generation, Presence::Optional),
                      json::field("retiring", &R::retiring, Presence::Optional),
                      json::field("staged_token", &R::staged_token, Presence::Optional),
                      json::field("supervisor_replacement", &R::supervisor_replacement, Presence::Optional));
}

constexpr auto json_kind(std::type_identity<ControllerStatus>) {
  using json::Presence;
  using S = ControllerStatus;
  return json::record("ControllerStatus", json::Unknown::Skip,
                      json::field("accepted_generation", &S::accepted_generation, Presence::Optional),
                      json::field("active_generation", &S::active_generation, Presence::Optional),
                      json::field("boot_id", &S::boot_id, Presence::Optional),
                      json::field("changed", &S::changed, Presence::Optional, left_out),
                      json::field("controller_epoch", &S::controller_epoch, Presence::Optional),
                      json::field("digest", &S::digest, Presence::Optional),
                      json::field("full_snapshot", &S::full_snapshot, Presence::Optional, left_out),
                      json::field("highest_operation", &S::highest_operation, Presence::Optional),
                      json::field("prepared_token", &S::prepared_token, Presence::Optional),
                      json::field("recovery_health", &S::recovery_health, Presence::Optional),
                      json::field("retired_operation", &S::retired_operation, Presence::Optional),
                      json::field("runtime", &S::runtime, Presence::Optional),
                      json::field("sequence", &S::sequence, Presence::Optional));
}

constexpr auto json_kind(std::type_identity<PreparedResult>) {
  return json::record("PreparedResult", json::Unknown::Skip,
                      json::field("token", &PreparedResult::token, json::Presence::Optional));
}

constexpr auto json_kind(std::type_identity<ActivatedResult>) {
  using json::Presence;
  return json::record(
      "ActivatedResult", json::Unknown::Skip,
      json::field("active_generation", &ActivatedResult::active_generation, Presence::Optional),
      json::field("digest", &ActivatedResult::digest, Presence::Optional));
}

constexpr auto json_kind(std::type_identity<PendingActivation>) {
  return json::record(
      "PendingActivation", json::Unknown::Skip,
      json::field("accepted_generation", &PendingActivation::accepted_generation, json::Presence::Optional));
}

constexpr auto json_kind(std::type_identity<DrainedResult>) {
  using json::Presence;
  return json::record("DrainedResult", json::Unknown::Skip,
                      json::field("active", &DrainedResult::active, Presence::Optional),
                      json::field("fenced", &DrainedResult::fenced, Presence::Optional),
                      json::field("incarnation", &DrainedResult::incarnation, Presence::Optional));
}

constexpr auto json_kind(std::type_identity<StagedResult>) {
  return json::record("StagedResult", json::Unknown::Skip,
                      json::field("token", &StagedResult::token, json::Presence::Optional));
}

constexpr auto json_kind(std::type_identity<WorkerActivatedResult>) {
  return json::record("WorkerActivatedResult", json::Unknown::Skip,
                      json::field("worker_id", &WorkerActivatedResult::worker_id, json::Presence::Optional));
}

// ---- conversions ----

// The free value a response carries; the records hold no paths, so writing cannot fail.
template <class R>
[[nodiscard]] json::Value result_to_value(const R& result) {
  return json::to_value(result).value_or(json::Value());
}

// The record of a response's result; fails only when the result is not an object (nor the array form).
template <class R>
[[nodiscard]] json::Result<R> result_from_value(const json::Value& value) {
  return json::from_value<R>(value);
}

}  // namespace tolvane::proxy_control
