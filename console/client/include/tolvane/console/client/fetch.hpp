#pragma once
// One refresh of the console's picture of the agent: Hello, Snapshot and the page's extra document, each
// stored redacted in a ConsoleApp.
#include <expected>
#include <string>
#include <string_view>

#include <tolvane/console/lib/app.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/client/channel.hpp>

namespace tolvane::console {

inline constexpr std::uint32_t kLogTail = 200;

// On its own channel; success, or the one error text the caller shows.
[[nodiscard]] std::expected<void, std::string> fetch_status(
    std::string_view endpoint, ConsoleApp& app, std::string_view container,
    const local_api::client::ChannelOptions& options = {});

// Stores a Logs or Metrics document as the member `name` of the stored document.
[[nodiscard]] std::expected<void, json::Error> apply_document(ConsoleApp& app, std::string_view name,
                                                              std::string_view json);

}  // namespace tolvane::console
