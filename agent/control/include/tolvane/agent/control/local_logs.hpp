#pragma once
// The Logs answer: the newest lines of one appliance log, cleaned to printable text, oldest first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>

namespace tolvane::agent {

inline constexpr std::uint32_t kProxyLogTailLimit = 10000;
// The most of `proxy.log` read: its end, where the newest lines are.
inline constexpr std::size_t kProxyLogReadLimit = 2 << 20;
inline constexpr std::chrono::seconds kLogsCommandTimeout{3};

inline constexpr std::string_view kInvalidTailText = "invalid log tail";
inline constexpr std::string_view kProxyLogsUnavailableText = "proxy logs unavailable";
inline constexpr std::string_view kLogsUnavailableText = "logs unavailable or invalid target/tail";
inline constexpr std::string_view kAppNotDeployedLogText = "application is not deployed";

// The lines of cleaned text split at line feeds, without an empty last line after a final one.
[[nodiscard]] std::vector<std::string> split_log_lines(std::string_view text);

// {lines, name, truncated} for the log `name` ("app", "app-a", "app-b", "postgres", "redis", "agent",
// "proxy") and its `tail`, or the status of the refusal.
[[nodiscard]] std::expected<json::Value, local_api::Status> read_local_logs(const ControlState& state,
                                                                            std::string_view name,
                                                                            std::uint32_t tail);

}  // namespace tolvane::agent
