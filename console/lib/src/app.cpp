/*
 * Compares actions, stores a fetched document or a fetch failure in the console state, and renders
 * the logs text. A snapshot first drives the setup form and is then redacted on its way into the
 * state, so code that reads the stored document gets the redacted copy.
 */
#include <tolvane/console/lib/app.hpp>
#include <tolvane/console/lib/redact.hpp>

namespace tolvane::console {

bool action_equals(const ConsoleAction& a, const ConsoleAction& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ConsoleAction::Kind::Restart:
    case ConsoleAction::Kind::NetworkConfig:
      return a.text == b.text;
    case ConsoleAction::Kind::Enrol:
      return a.join_token == b.join_token && a.dns_ip == b.dns_ip && a.zor_endpoint == b.zor_endpoint &&
             a.bootstrap_endpoint == b.bootstrap_endpoint;
    // The remaining kinds carry nothing that is compared, so equal kinds are enough.
    default:
      return true;
  }
}

ConsoleApp new_console_app() {
  return ConsoleApp{};
}

void apply_snapshot(ConsoleApp& app, json::Value document) {
  // Runs before the document is moved from, and also while paused: a pause freezes the stored data
  // but not the setup form.
  follow_setup_state(app.enrol, document);
  if (!app.paused) app.document = redact_json(std::move(document));
  app.status = "Connected";
}

void show_fetch_error(ConsoleApp& app, std::string_view error) {
  app.status = "Agent unavailable: " + std::string(error) +
               ". Check the Tolvane service and local control permissions.";
}

json::Value strip_unit_history(const json::Value& document, bool keep_history) {
  json::Value copy = document;
  if (keep_history) return copy;
  auto* units = copy.find("units");
  if (!units || !units->as_object()) return copy;
  for (auto& [name, unit] : *units->as_object())
    if (auto* object = unit.as_object()) object->erase("history");
  return copy;
}

std::string render_scope_text(const ConsoleApp& app) {
  std::string out = "Logs: " + app.container + " | 1 app  2 postgres  3 redis  4 proxy  5 agent\n";
  const auto* logs = app.document.find("logs");
  out += json::write_json_value(logs ? *logs : app.document);
  return out;
}

}  // namespace tolvane::console
