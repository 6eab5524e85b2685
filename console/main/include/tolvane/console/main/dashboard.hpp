#pragma once
// The interactive dashboard: the full-screen session, the console state, and the loop that collects its
// background tasks (a refresh, an update check, a submission, at most one of each), starts those that
// are due, draws a frame and reads at most one input event per turn.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tolvane/console/client/journal.hpp>
#include <tolvane/console/lib/app.hpp>
#include <tolvane/console/updates/update_check.hpp>
#include <tolvane/local-api/client/channel.hpp>

namespace tolvane::console {

struct RefreshNow {};
struct Refused {};
struct Submit {
  std::string request_id;
  ConsoleAction action;
};
using SubmissionPlan = std::variant<RefreshNow, Refused, Submit>;

// The request id "console-{pid}-{nanos}" with nanoseconds since the Unix epoch; an error when the clock
// reads before it.
[[nodiscard]] std::expected<std::string, std::string> request_id_at(std::int64_t pid,
                                                                    std::int64_t unix_nanos);

// What to do with an action given the pending request; `unix_nanos` is the system clock's reading.
[[nodiscard]] std::expected<SubmissionPlan, std::string> prepare_submission(
    const ConsoleAction& action, const std::optional<PendingRequest>& pending, std::int64_t unix_nanos);
[[nodiscard]] std::expected<SubmissionPlan, std::string> prepare_submission(
    const ConsoleAction& action, const std::optional<PendingRequest>& pending);

// The status line while a request is pending and no submission runs.
[[nodiscard]] std::string pending_banner(std::string_view request_id);

inline constexpr std::string_view kInProgressStatus = "An operation request is already in progress.";
inline constexpr std::string_view kResolveFirstStatus =
    "Resolve the previous request before submitting another operation.";

struct DashboardOptions {
  std::string endpoint;
  std::string container = "app";
  JournalPath journal;
  updates::UpdateCheckOptions update = updates::default_update_options();
  local_api::client::ChannelOptions channel;
};

// Runs the dashboard until the operator quits (success) or an error ends it (the error's text). The
// terminal is restored on every way out; background tasks still running are left to end with the process.
[[nodiscard]] std::expected<void, std::string> run_dashboard(const DashboardOptions& options);

}  // namespace tolvane::console
