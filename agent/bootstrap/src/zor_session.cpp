// The agent's side of a control-plane session. Each blocking call takes the shared store's guard inside
// itself and releases it before it returns, so the guard is never held while the session waits.
#include <future>

#include <tolvane/agent/bootstrap/zor_session.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/reporting/reporting.hpp>
#include <tolvane/agent/session/command_intake.hpp>
#include <tolvane/agent/session/slot_probe.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {

namespace {

using zor_client::SessionError;
using zor_client::SessionResult;

// Keeps only the error's display text. The returned `unexpected` carries no value type, so the
// same helper serves methods with different results.
template <class E>
std::unexpected<SessionError> failure(const E& error) {
  return std::unexpected(SessionError{std::string(error.display())});
}

// Answers the session's calls from the shared store, the connection status and the host.
// `open_status` has to succeed before `collect_status` or `answer` is called, since both
// dereference `key_`, which nothing else fills. Event reporting goes in pairs: `collect_events`
// remembers how far its batch reaches, and `acknowledge_events` makes that the starting point of
// the next collection.
class AgentSessionHost final : public zor_client::SessionHost {
 public:
  // Copies what it needs, so the inputs may go away afterwards. The clock is the exception: only
  // its pointer is kept, so it must outlive the host.
  explicit AgentSessionHost(const ZorSessionInputs& in)
      : config_(in.config),
        cluster_secret_key_(in.bundle.cluster_secret_key),
        status_(in.status),
        store_(in.store),
        checks_(in.checks),
        operational_since_(in.operational_since),
        clock_(in.clock),
        wslc_(host::new_wslc_client(in.config.state_dir, in.config.slot_probe_ports, kSlotInspectTimeout)) {
    identity_.cluster_uuid = in.bundle.cluster_uuid;
    identity_.node_id = in.bundle.node_id;
    identity_.appliance = in.config.appliance;
    identity_.state_dir = in.config.state_dir;
  }
  // The secret key bytes are the host's own copy, so they are wiped here, whatever the holder of
  // the bundle does with its own.
  ~AgentSessionHost() override { zor_client::wipe(cluster_secret_key_); }

  void set_connection_state(std::string_view state) override {
    status_->set_connection_state(state, std::nullopt);
  }
  void record_telemetry_ack() override { status_->record_telemetry_ack(); }
  // The callback is optional: a caller with no interest in the time leaves the function empty, and
  // calling an empty one would throw.
  void mark_operational(std::chrono::steady_clock::time_point since) override {
    if (operational_since_) operational_since_(since);
  }
  bool upgrade_pending() override { return upgrade_pending_present(config_); }
  bool reporting_identity_valid() override { return agent::reporting_identity_valid(identity_); }

  // Builds the first report with a key local to this call. `key_` is filled last, so a failure at
  // any step leaves it as it was.
  SessionResult<tolvane::v1::StatusReport> open_status() override {
    auto key = get_cluster_key(cluster_secret_key_);
    if (!key) return failure(key.error());
    auto report = collect(*key);
    if (!report) return report;
    // The key the loop keeps, read once more as the session did before it became operational.
    auto kept = get_cluster_key(cluster_secret_key_);
    if (!kept) return failure(kept.error());
    key_.emplace(*kept);
    return report;
  }

  // Precondition: `open_status` has succeeded, otherwise `key_` is empty and must not be
  // dereferenced.
  SessionResult<tolvane::v1::StatusReport> collect_status() override { return collect(*key_); }

  // The report is moved through the probe and comes back in the result; on failure the caller gets
  // only the error and has to keep a copy if it still needs the report.
  SessionResult<tolvane::v1::StatusReport> probe_slots(tolvane::v1::StatusReport report) override {
    auto probed = probe_slot_readiness(std::move(report), identity_.node_id, *wslc_);
    if (!probed) return failure(probed.error());
    return std::move(*probed);
  }

  // Rebuilds the answers that the store still lists as unacknowledged, so they can be sent again
  // under their first correlation id.
  SessionResult<std::vector<tolvane::v1::UpstreamMessage>> pending_responses() override {
    auto rows =
        store_->with([&](store::Store& s) { return store::unacknowledged_responses(s, config_.appliance); });
    // Two layers of result: the outer one is the failure of `with` itself, the inner one that of
    // the query run inside it. Both must be checked before the rows are read.
    if (!rows) return failure(rows.error());
    if (!*rows) return failure(rows->error());
    std::vector<tolvane::v1::UpstreamMessage> out;
    out.reserve((*rows)->size());
    // Each row becomes an accepted submit-release result. The operation number travels as decimal
    // text, so operation 42 is sent as "42".
    for (const auto& row : **rows) {
      tolvane::v1::UpstreamMessage m;
      m.set_correlation_id(row.correlation);
      auto* result = m.mutable_command_result();
      result->set_command_id(row.command);
      result->set_accepted(true);
      result->mutable_submit_release()->set_operation_id(std::to_string(row.operation));
      out.push_back(std::move(m));
    }
    return out;
  }

  SessionResult<tolvane::v1::UpstreamMessage> answer(const tolvane::v1::DownstreamMessage& message,
                                                     const tolvane::v1::StatusReport& cached) override {
    // `cached` is lent by pointer for the duration of this call. Only a failure of `with` is
    // turned into a session error here; what `handle_command` gives is passed on.
    auto answered = store_->with([&](store::Store& s) {
      return handle_command(s, *key_, config_.appliance, message, &cached, checks_);
    });
    if (!answered) return failure(answered.error());
    return std::move(*answered);
  }

  // Collects from `marker_`, which stays put here. Collecting again before the acknowledgement
  // therefore starts from the same point, and a batch that was never acknowledged is not skipped.
  SessionResult<std::optional<tolvane::v1::EventBatch>> collect_events() override {
    auto collected =
        store_->with([&](store::Store& s) { return collect_outcome_events(s, identity_, marker_); });
    if (!collected) return failure(collected.error());
    if (!*collected) return failure(collected->error());
    // Nothing to report is a success with an empty optional, and the candidate of an earlier batch
    // is left alone.
    if (!**collected) return std::optional<tolvane::v1::EventBatch>();
    candidate_ = (**collected)->marker;
    return std::optional<tolvane::v1::EventBatch>(std::move((**collected)->batch));
  }

  // The store records the cursor first. If that fails, `marker_` does not move, so memory never
  // runs ahead of what the store has accepted. The candidate is that of the latest collected
  // batch, so a batch should be acknowledged before the next one is collected.
  SessionResult<void> acknowledge_events(std::int64_t cursor) override {
    auto acknowledged = store_->with(
        [&](store::Store& s) { return store::acknowledge_events(s, config_.appliance, cursor); });
    if (!acknowledged) return failure(acknowledged.error());
    if (!*acknowledged) return failure(acknowledged->error());
    // The marker of the acknowledged batch becomes current only now.
    marker_ = candidate_;
    return {};
  }

  tolvane::v1::TelemetryReport telemetry_sample() override {
    return build_telemetry_sample(identity_, sample_host_figures(identity_.state_dir), clock_->wall_ms());
  }

 private:
  // Shared by the opening report and the later ones. The key is a parameter because `key_` is not
  // set yet while the opening report is built.
  SessionResult<tolvane::v1::StatusReport> collect(const ClusterKey& key) {
    auto report = store_->with(
        [&](store::Store& s) { return collect_app_statuses(s, key, config_.appliance, identity_.node_id); });
    if (!report) return failure(report.error());
    if (!*report) return failure(report->error());
    return std::move(**report);
  }

  Config config_;
  zor_client::Bytes cluster_secret_key_;
  ConnectionStatusHandle status_;
  std::shared_ptr<store::SharedStore> store_;
  ReleaseChecks checks_;
  std::function<void(std::chrono::steady_clock::time_point)> operational_since_;
  // Not owned.
  const platform::Clock* clock_;
  std::unique_ptr<host::WslcClient> wslc_;
  ReportingIdentity identity_;
  // Empty until `open_status` succeeds.
  std::optional<ClusterKey> key_;
  OutcomeMarker marker_;     // reported and acknowledged in this session
  OutcomeMarker candidate_;  // of the batch awaiting its acknowledgement
};

zor_client::SessionSettings session_settings(const ZorSessionInputs& in) {
  zor_client::SessionSettings settings;
  settings.channel.endpoint = in.config.endpoint;
  settings.channel.tls.server_name = in.config.tls_domain;
  // The bundle holds bytes while the channel takes text, so the chain, the certificate and the
  // private key are copied over unchanged.
  settings.channel.tls.ca_pem.assign(in.bundle.ca_chain.begin(), in.bundle.ca_chain.end());
  settings.channel.tls.identity.emplace(
      std::string(in.bundle.certificate.begin(), in.bundle.certificate.end()),
      std::string(in.bundle.private_key.begin(), in.bundle.private_key.end()));
  settings.cluster_uuid = in.bundle.cluster_uuid;
  settings.node_id = in.bundle.node_id;
  // Without an ingress section the port is the default of a freshly built `StaticConfig`, so that
  // default is kept in one place.
  settings.tunnel_port = in.config.ingress ? in.config.ingress->tunnel_port : StaticConfig{}.tunnel_port;
  settings.timings = in.timings;
  return settings;
}

}  // namespace

std::shared_ptr<zor_client::SessionHost> new_agent_session_host(const ZorSessionInputs& inputs) {
  return std::make_shared<AgentSessionHost>(inputs);
}

// The job poster holds `runtime` by reference, so the runtime must outlive the session. Host and
// settings are built from `inputs` before this returns; the session shares ownership of the host
// and the tunnel.
zor_client::SessionRun start_zor_session(AsyncRuntime& runtime, ZorSessionInputs inputs,
                                         std::function<void(SessionResult<void>)> done) {
  auto host = new_agent_session_host(inputs);
  auto tunnel = inputs.tunnel ? inputs.tunnel : std::make_shared<zor_client::IdleTunnelSlot>();
  return zor_client::start_session(
      runtime.io(), [&runtime](std::function<void()> job) { runtime.post_blocking(std::move(job)); },
      session_settings(inputs), std::move(host), std::move(tunnel), std::move(done));
}

// The promise is shared because `std::function` needs a copyable callable and a promise can only
// be moved. The wait has no time limit: it ends when `done` delivers the result.
SessionResult<void> run_zor_session(AsyncRuntime& runtime, ZorSessionInputs inputs) {
  auto result = std::make_shared<std::promise<SessionResult<void>>>();
  auto future = result->get_future();
  (void)start_zor_session(runtime, std::move(inputs),
                          [result](SessionResult<void> r) { result->set_value(std::move(r)); });
  return future.get();
}

}  // namespace tolvane::agent
