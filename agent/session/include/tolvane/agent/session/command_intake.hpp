#pragma once
// Command intake: every downstream message of the command stream becomes exactly one upstream answer.
// Commands are admitted as operations of the state store (their outcome is reported later as events);
// the status query is answered from the accepted intent; every other kind is refused with a fixed text.

#include <expected>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/store/store.hpp>

#include "tolvane/v1/channel.pb.h"

namespace tolvane::agent {

inline constexpr std::string_view kCommandRejectedText =
    "command rejected: invalid, conflicting, unsupported, or unavailable; inspect local diagnostics";
inline constexpr std::string_view kUnsupportedDownstreamText = "unsupported downstream operation";
inline constexpr std::string_view kUnsupportedQueryText = "query is not supported by this implementation";
inline constexpr std::string_view kStateUnavailableText = "local state unavailable";

// The answer to `message`, with its correlation id. Never fails: a problem is an answer, and the details
// of a refused command go to the agent log. `cached` is the session's last status report, which answers
// a status query without reading the store.
[[nodiscard]] tolvane::v1::UpstreamMessage handle_command(store::Store& store, const ClusterKey& key,
                                                          std::string_view appliance,
                                                          const tolvane::v1::DownstreamMessage& message,
                                                          const tolvane::v1::StatusReport* cached,
                                                          const ReleaseChecks& checks);

// "KIND ID", then " for appliance NAME" for the kinds that name one, and for a release its nested
// commands in brackets.
[[nodiscard]] std::string describe_command(const tolvane::v1::CommandEnvelope& envelope);

// The status report of the appliance's accepted intent: the node entry (when `node_id` is not empty)
// and one application status. Fails with the store's error, the intent's opening error, or "accepted app
// missing".
[[nodiscard]] std::expected<tolvane::v1::StatusReport, appliance::ApplianceError> collect_app_statuses(
    store::Store& store, const ClusterKey& key, std::string_view appliance, std::string_view node_id);

}  // namespace tolvane::agent
