#pragma once
// The fallback service's body: while an upgrade is pending, the preserved previous agent runs in the
// foreground as a child (`<previous_binary> run <previous_config>`), so that the appliance keeps serving
// when neither the old agent service nor the candidate runs. The child's end fails the service, so that
// the service manager starts it again and the pending test and digest checks are repeated.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/stop_signal.hpp>
#include <tolvane/agent/proxy_upgrade/cutover.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kPreviousControllerExited = "previous controller exited: ";
inline constexpr std::string_view kFallbackStopLost = "fallback stop signal closed without a stop";

// "previous controller exited: exit code: N": the code in decimal, or from 2^31 on as 0x and lower-case
// hexadecimal (the form of a Windows status such as 0xc0000005).
[[nodiscard]] std::string previous_exit_text(std::uint32_t code);

// Ends without error when no upgrade is pending (only a `pending` marker that is not there counts: one
// that cannot be examined is an error, so the service is restarted rather than leaving nothing serving)
// or when `stop` is sent; with an error otherwise. The child is examined once per `interval`.
[[nodiscard]] std::expected<void, UpgradeError> run_previous_agent(
    const std::filesystem::path& manifest, const StopFuture& stop,
    std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace tolvane::agent
