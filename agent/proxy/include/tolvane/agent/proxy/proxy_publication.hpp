#pragma once
// The exchanges that change or check what the ingress proxy serves, each one whole conversation with the
// controller under both locks of its ProxyClient: publication of a snapshot, the check that one slot is
// served from a settled state, the switch of a slot's routes to its new endpoint, the drain of an upstream
// and the update of the worker executable. Every check is made under the locks, so no other client can
// change the controller between a check and the commit that relies on it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/lib/state.hpp>
#include <tolvane/proxy/snapshot.hpp>

namespace tolvane::agent {

// The controller's state file, read by the controller's own loader: refused when it is missing, a link, a
// directory or larger than the controller would ever write ("invalid proxy state file"), or when the
// controller could not load it either; only the limit and one byte more is read.
[[nodiscard]] std::expected<proxy_control::State, IoError> read_proxy_applied_state(
    const std::filesystem::path& state_dir);

// Makes the snapshot the accepted and active one; nothing is sent after `get_status` when the controller
// already serves it. The controller digests and validates what it is sent.
[[nodiscard]] std::expected<void, IoError> publish_proxy_snapshot(const ProxyClient& client,
                                                                  const proxy::Snapshot& snapshot);
// The same for a snapshot's JSON text, sent as the value it parses to (the controller decodes it).
[[nodiscard]] std::expected<void, IoError> publish_proxy_snapshot(const ProxyClient& client,
                                                                  std::string_view snapshot);

// Whether the proxy serves only `slot`, from one upstream that is not drained, at the digest and
// generation of its state file, with nothing prepared, recovery complete, the current worker accepting
// and the listener `listener` (its address text) healthy.
[[nodiscard]] std::expected<bool, IoError> proxy_publication_current(const ProxyClient& client,
                                                                     std::string_view slot,
                                                                     std::string_view listener);

// Moves the applied snapshot's routes of the desired snapshot's slot to the desired endpoints, changing
// nothing else; false when the switch is not possible or not needed, or the controller is not settled.
[[nodiscard]] std::expected<bool, IoError> switch_proxy_targets(const ProxyClient& client,
                                                                const proxy::Snapshot& desired);
// The same for a desired snapshot's JSON text; a text that is no snapshot is refused before any lock.
[[nodiscard]] std::expected<bool, IoError> switch_proxy_targets(const ProxyClient& client,
                                                                std::string_view desired_snapshot);

// The applied snapshot with the targets of the probe's slot and incarnation taken from their twins in the
// desired snapshot (equal in every field but the target); none when no switch is possible or needed.
[[nodiscard]] std::expected<std::optional<json::Value>, IoError> retarget_snapshot(
    const json::Value& applied, const json::Value& desired);

struct DrainResult {
  std::uint64_t active = 0;  // requests still in flight on the incarnation
  bool fenced = false;
  bool operator==(const DrainResult&) const = default;
};

// Fences the upstream incarnation and counts what still runs on it.
[[nodiscard]] std::expected<DrainResult, IoError> drain_proxy_upstream(const ProxyClient& client,
                                                                       std::string_view incarnation);

// Starts the approved worker executable `artifact` beside the running one and makes it current; the
// answer of the activation as it came.
[[nodiscard]] std::expected<json::Value, IoError> stage_and_activate_worker(const ProxyClient& client,
                                                                            std::string_view artifact);

}  // namespace tolvane::agent
