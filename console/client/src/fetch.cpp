/*
 * Fills the app's state over a single channel: a version check first, then the snapshot, then one
 * more call when the logs or metrics screen is open. The first failure ends the run and returns
 * its text, but whatever an earlier step stored stays in the app. The extra reply becomes a member
 * of the snapshot's object, so the snapshot has to be applied before it.
 */
#include <tolvane/console/client/fetch.hpp>
#include <tolvane/console/lib/redact.hpp>

namespace tolvane::console {

namespace client = local_api::client;

std::expected<void, json::Error> apply_document(ConsoleApp& app, std::string_view name,
                                                std::string_view json) {
  // Parsing comes before the pause check, so malformed JSON is an error even while the app is
  // paused.
  auto value = json::parse(json);
  if (!value) return std::unexpected(std::move(value.error()));
  if (app.paused) return {};
  // The agent's snapshot is always an object; anything else is replaced by an object holding the member.
  if (!app.document.as_object()) app.document = json::Object{};
  app.document[name] = redact_json(std::move(*value));
  return {};
}

std::expected<void, std::string> fetch_status(std::string_view endpoint, ConsoleApp& app,
                                              std::string_view container,
                                              const client::ChannelOptions& options) {
  auto channel = client::ControlClient::connect(endpoint, options);
  if (!channel) return std::unexpected(channel.error().display());
  auto hello = channel->hello();
  if (!hello) return std::unexpected(hello.error().display());
  // The match is on the exact text: "1.0" and "01" are refused, and no further call is made.
  if (hello->version != "1") return std::unexpected("Unsupported agent API version: " + hello->version);
  auto snapshot = channel->snapshot();
  if (!snapshot) return std::unexpected(snapshot.error().display());
  auto document = json::parse(snapshot->json);
  if (!document) return std::unexpected("Invalid status: " + document.error().display());
  apply_snapshot(app, std::move(*document));

  client::CallResult<local_api::Document> extra;
  std::string_view name;
  if (app.screen == Screen::Logs) {
    extra = channel->logs(local_api::LogRequest{std::string(container), kLogTail});
    name = "logs";
  } else if (app.screen == Screen::Metrics) {
    extra = channel->metrics();
    name = "metrics";
  } else {
    return {};
  }
  if (!extra) return std::unexpected(extra.error().display());
  if (auto stored = apply_document(app, name, extra->json); !stored)
    return std::unexpected(stored.error().display());
  return {};
}

}  // namespace tolvane::console
