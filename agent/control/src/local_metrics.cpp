/*
 * Scrapes the Prometheus endpoint of the serving slot into a shared view and answers with a JSON
 * snapshot of that view. collect_local_metrics holds the view's lock through the whole pass, so
 * concurrent callers wait instead of scraping twice, and it scrapes only once kScrapeInterval has
 * passed since the last attempt or when no attempt is on record. A failed scrape is recorded in
 * the view and the points already held are still answered. build_metrics_document runs that pass
 * first and then adds the database metrics and the backup record under "databases".
 */
#include <string>
#include <utility>
#include <variant>

#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/control/local_metrics.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/metrics/parser.hpp>
#include <tolvane/metrics/view_json.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {

namespace {

using local_api::Status;

// The backup record is copied as it stands; a file larger than this is not one.
constexpr std::size_t kBackupRecordLimit = 8 << 20;

// Kept apart from Failed because the caller treats it differently: it is answered directly and
// leaves no failure in the view. The message is only a view, so its text must outlive the outcome;
// scrape passes constants.
struct NotConfigured {
  std::string_view message;
};
struct Failed {};
struct Scraped {};
using Outcome = std::variant<Scraped, NotConfigured, Failed>;

metrics::ScrapeTime scrape_time(const platform::Clock& clock) {
  // Both readings are held at 0 or above before the cast, since a clock at -5 ms would otherwise
  // become a number near 2^64.
  const std::int64_t wall = clock.wall_ms();
  const auto monotonic =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic().time_since_epoch()).count();
  return metrics::ScrapeTime{wall < 0 ? 0u : static_cast<std::uint64_t>(wall),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(monotonic, 0))};
}

// One scrape into `view`. Every failure is the same outcome: what failed is not kept.
Outcome scrape(metrics::MetricsState& view, const Config& config, const platform::Clock& clock) {
  auto store = store::open_store(config.database, store::kDefaultCapacity);
  if (!store) return Failed{};
  auto completed = store::last_completed_operation(*store, config.appliance);
  if (!completed) return Failed{};
  if (!*completed) return NotConfigured{kAppNotDeployedText};
  auto bundle = zor_client::load_credential_bundle(config.credentials);
  if (!bundle) return Failed{};
  auto key = get_cluster_key(bundle->cluster_secret_key);
  if (!key) return Failed{};
  // Token and port come from the descriptor of the same completed operation whose journal names
  // the slot below, so they belong to the deployment being scraped and not to a later request.
  auto intent = open_sealed_intent(*key, config.appliance, (*completed)->descriptor);
  if (!intent || !intent->app) return Failed{};
  const auto token = intent->app->env.find("METRICS_TOKEN");
  // An empty token counts as a missing one, so no request is sent with an empty bearer value.
  if (token == intent->app->env.end() || token->second.empty())
    return NotConfigured{kMetricsTokenMissingText};
  const auto port_text = intent->app->env.find("PORT");
  if (port_text == intent->app->env.end()) return Failed{};
  const auto port = parse_metrics_port(port_text->second);
  if (!port) return Failed{};
  auto journal = parse_journal((*completed)->journal);
  if (!journal) return Failed{};
  const std::string slot(appliance::slot_name(journal->rollout.candidate));

  auto client = host::new_wslc_client(config.state_dir, config.slot_probe_ports, kScrapeInspectTimeout);
  auto inspected = host::inspect_container(*client, slot);
  if (!inspected || !*inspected) return Failed{};
  const auto address = host::slot_readiness_address(**inspected, *port);
  if (!address) return Failed{};
  auto probe = host::build_probe_client(kScrapeRequestTimeout);
  if (!probe) return Failed{};
  auto answer = host::http_get_with_bearer(*probe, "http://" + address->to_string() + "/metrics",
                                           token->second, kScrapeReadLimit);
  // Only statuses from 400 to 599 are refused here; for any other the parser decides whether the
  // body is usable.
  if (!answer || (answer->status >= 400 && answer->status <= 599)) return Failed{};
  auto parsed = metrics::parse_prometheus_text(answer->body, view.limits());
  if (!parsed) return Failed{};
  // The source is the slot together with the container id, so a new container in the same slot is
  // a different source. Without an id the parsed samples cannot be attributed and are dropped.
  if (!(*inspected)->id) return Failed{};
  auto ingested = metrics::ingest_scrape(view, metrics::SourceId{slot, *(*inspected)->id}, std::move(*parsed),
                                         scrape_time(clock));
  if (!ingested) return Failed{};
  return Scraped{};
}

json::Value not_configured(std::string_view message) {
  return json::Object{{"message", message}, {"state", "unconfigured"}};
}

}  // namespace

// Accepts 1 to 65535 in decimal with at most one leading plus: "+8080" gives 8080 and "00080"
// gives 80, while "++80", "80 " and "0" give nothing. The limit of five characters, counted after
// the plus, keeps the value at 99999 or less, so the 32-bit sum cannot overflow before the range
// check.
std::optional<std::uint16_t> parse_metrics_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<json::Value, Status> collect_local_metrics(const ControlState& state) {
  auto config = clone_shared_status(state);
  if (!config) return std::unexpected(std::move(config.error()));
  const platform::Clock& clock = *state.clock;
  auto answered =
      state.metrics_view->with([&](metrics::MetricsState& view) -> std::expected<json::Value, Status> {
        // The attempt time is kept on the monotonic clock, one above its reading so that 0 still means none.
        const std::uint64_t stamp =
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic().time_since_epoch())
                    .count()) +
            1;
        const std::uint64_t last = state.last_scrape_attempt_ms->load();
        // A stamp not above the last one counts as no time passed; the plain subtraction would
        // wrap and look like a very long wait.
        const std::uint64_t since = stamp > last ? stamp - last : 0;
        if (last == 0 || since >= static_cast<std::uint64_t>(kScrapeInterval.count())) {
          // Stored before the scrape, so a failed attempt also waits out the interval before the
          // next one.
          state.last_scrape_attempt_ms->store(stamp);
          Outcome outcome = scrape(view, *config, clock);
          if (const auto* unset = std::get_if<NotConfigured>(&outcome)) {
            // The next call tries at once: the deployment or its token may come any moment.
            state.last_scrape_attempt_ms->store(0);
            return not_configured(unset->message);
          }
          // No return here: the snapshot below then carries the recorded failure along with the
          // older points.
          if (std::holds_alternative<Failed>(outcome))
            metrics::record_scrape_failure(view, kScrapeFailedText);
        }
        // Points are trimmed from this copy only; the shared view keeps them.
        metrics::MetricsView copy = metrics::metrics_view_snapshot(view, scrape_time(clock));
        // The answer travels in one message of at most 4 MiB: the oldest points give way first.
        if (!metrics::fit_view_to_bytes(copy))
          return std::unexpected(report_local_failure("metrics view exceeds the reply limit"));
        return metrics::metrics_view_to_json(copy);
      });
  if (!answered) return std::unexpected(report_local_failure(kPoisonedLockMessage));
  return std::move(*answered);
}

std::expected<json::Value, Status> build_metrics_document(const ControlState& state) {
  auto document = collect_local_metrics(state);
  // Only an error ends the call here. An unconfigured answer goes on and receives the databases
  // member too.
  if (!document) return document;
  // Cloned anew after the scrape, so a configuration change made meanwhile applies to the database
  // part.
  auto config = clone_shared_status(state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto client = host::new_wslc_client(config->state_dir, config->slot_probe_ports, kScrapeInspectTimeout);
  auto databases = state.database_metrics_state->with([&](DatabaseMetricsState& databases_state) {
    return collect_database_metrics(databases_state, *client, sample_time(*state.clock));
  });
  if (!databases) return std::unexpected(report_local_failure(kPoisonedLockMessage));
  auto text =
      platform::read_file_limited(config->state_dir / "backups" / "last-success.json", kBackupRecordLimit);
  // A record that cannot be read leaves the database document as collected, while one that reads
  // but does not parse sets "backup" to null.
  if (text) {
    auto parsed = json::parse(*text);
    (*databases)["backup"] = parsed ? std::move(*parsed) : json::Value(nullptr);
  }
  (*document)["databases"] = std::move(*databases);
  return document;
}

}  // namespace tolvane::agent
