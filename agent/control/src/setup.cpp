#include <exception>
#include <optional>
#include <system_error>

#include <unistd.h>

#include <tolvane/agent/adoption/legacy_state.hpp>
#include <tolvane/agent/control/setup.hpp>
#include <tolvane/agent/lib/config_lock.hpp>
#include <tolvane/agent/lib/endpoint.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/private_directory.hpp>
#include <tolvane/local-api/address.hpp>
#include <tolvane/local-api/defaults.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {
namespace {

using local_api::Status;
using local_api::StatusCode;

constexpr std::string_view kMarkerName = "setup-in-progress";
// The configuration file is a few KiB; a larger one is not ours.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

std::unexpected<Status> refuse(StatusCode code, std::string_view message) {
  return std::unexpected(Status{code, std::string(message)});
}

// A path whose metadata reads, or cannot be read for another reason than its absence, counts as present:
// a bundle or pending enrolment that cannot be examined must not be written over.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return status.type() != std::filesystem::file_type::not_found;
}

// The file as saved (also with the network changes saved since the agent started), with the four members
// of the Setup changed. The lock is held from the read to the end of the write, so an edit beside it
// either comes first and is kept, or comes after and is judged on this file.
std::expected<void, std::string> write_setup_config(const Config& running, const Config& updated) {
  const auto held = lock_config_file();
  auto text = platform::read_file_limited(running.config_path, kMaxConfigBytes);
  if (!text) return std::unexpected("reading the configuration: " + text.error().display());
  auto saved = parse_config(*text);
  if (!saved) return std::unexpected("reading the configuration: " + saved.error().display());
  saved->endpoint = updated.endpoint;
  saved->tls_domain = updated.tls_domain;
  saved->cluster_id = updated.cluster_id;
  saved->appliance = updated.appliance;
  auto serialized = serialize_config(*saved);
  if (!serialized) return std::unexpected("serializing the configuration: " + serialized.error().display());
  if (auto written = host::write_file_atomic(running.config_path, *serialized); !written)
    return std::unexpected("writing the configuration: " + written.error().display());
  return {};
}

// The enrollment document: compact, members in name order.
std::string enrollment_document(const std::optional<std::filesystem::path>& ca_file, std::string_view dns_ip,
                                std::string_view endpoint, std::string_view tls_domain,
                                const std::filesystem::path& token_file) {
  json::Object doc;
  doc["ca_file"] = ca_file ? json::Value(ca_file->string()) : json::Value(nullptr);
  doc["dns_ip"] = std::string(dns_ip);
  doc["endpoint"] = std::string(endpoint);
  doc["tls_domain"] = std::string(tls_domain);
  doc["token_file"] = token_file.string();
  return json::write_compact(json::Value(std::move(doc)));
}

}  // namespace

std::filesystem::path setup_marker_path(const Config& config) {
  return config.state_dir / kMarkerName;
}

std::expected<platform::TemporaryFile, platform::FileError> write_temp_file(const std::filesystem::path& dir,
                                                                            std::string_view bytes) {
  auto file = platform::TemporaryFile::create(dir, 0600);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return std::unexpected(written.error());
  if (::fsync(file->fd()) != 0)
    return std::unexpected(platform::FileError{platform::FileError::Step::Sync, errno, file->path()});
  return std::move(*file);
}

BodyResult handle_setup(const ControlState& state, const local_api::SetupRequest& request,
                        const SetupServices& services) {
  // Released last, after the appliance lock and the temporary files below (reverse declaration order).
  auto setup_guard = state.setup_lock->try_lock();
  if (!setup_guard) return refuse(StatusCode::FailedPrecondition, kSetupRunningMessage);

  auto running = clone_shared_status(state);
  if (!running) return std::unexpected(std::move(running.error()));
  if (present(running->credentials))
    return refuse(StatusCode::FailedPrecondition,
                  "appliance already enrolled; configuration cannot be replaced");
  if (present(zor_client::pending_enrollment_path(running->credentials.string())))
    return refuse(StatusCode::FailedPrecondition,
                  "pending enrollment must be resolved with Control before using another token");

  if (platform::trim_white_space(request.token).empty() || request.token.size() > kMaxJoinTokenBytes)
    return refuse(StatusCode::InvalidArgument, "join token is required");
  auto dns_ip = local_api::validate_dns_ip(request.dns_ip);
  if (!dns_ip) return refuse(StatusCode::InvalidArgument, dns_ip.error());

  const std::string appliance = appliance_name_or_default(request.appliance, running->appliance);
  // Releases are refused for a name that is not an identity text: enrolling under it would give an
  // appliance that can never deploy.
  if (!is_identity_text(appliance))
    return refuse(StatusCode::InvalidArgument, "invalid appliance or command identity");
  std::string cluster_id(platform::trim_white_space(request.cluster_id));
  if (cluster_id == "unconfigured") cluster_id.clear();
  const std::string bootstrap = request.bootstrap_endpoint.empty()
                                    ? std::string(local_api::kDefaultBootstrapEndpoint)
                                    : request.bootstrap_endpoint;
  const std::string endpoint =
      request.endpoint.empty() ? std::string(local_api::kDefaultControlPlaneEndpoint) : request.endpoint;
  auto bootstrap_host = https_endpoint_host(bootstrap);
  if (!bootstrap_host) return refuse(StatusCode::InvalidArgument, bootstrap_host.error().display());
  auto endpoint_host = https_endpoint_host(endpoint);
  if (!endpoint_host) return refuse(StatusCode::InvalidArgument, endpoint_host.error().display());

  Config config = *running;
  config.endpoint = endpoint;
  config.tls_domain = *endpoint_host;
  config.cluster_id = cluster_id;
  config.appliance = appliance;

  if (auto legacy = detect_legacy_state(config); !legacy) {
    // Only a found installation is the operator's to resolve; a path that cannot be examined is ours.
    if (legacy.error().kind == LegacyStateError::Kind::Io)
      return std::unexpected(report_local_failure(legacy.error().display()));
    return refuse(StatusCode::FailedPrecondition, "legacy installation detected; use adoption");
  }

  const host::SystemCommandRunner runner;
  if (auto restricted = host::restrict_private_directory(runner, config.state_dir); !restricted)
    return std::unexpected(report_local_failure(restricted.error().display()));
  auto appliance_lock = store::acquire_appliance_lock(config.database);
  if (!appliance_lock)
    return refuse(StatusCode::FailedPrecondition, "agent owns the appliance; setup cannot proceed");

  if (auto written = write_setup_config(*running, config); !written)
    return std::unexpected(report_local_failure(written.error()));
  if (auto marked = host::write_file_atomic(setup_marker_path(config), kSetupMarkerContent); !marked)
    return std::unexpected(report_local_failure("writing the setup marker: " + marked.error().display()));
  if (!state.shared_config->update([&](Config& shared) { shared = config; }))
    return std::unexpected(report_local_failure(kPoisonedLockMessage));

  // Deleted when the Setup ends, before the locks go. Their errors name the path, never the content.
  auto token_file = write_temp_file(config.state_dir, request.token);
  if (!token_file) return std::unexpected(report_local_failure(token_file.error().display()));
  auto ca_file = write_temp_file(config.state_dir, request.ca_pem);
  if (!ca_file) return std::unexpected(report_local_failure(ca_file.error().display()));
  const std::optional<std::filesystem::path> ca_path =
      request.ca_pem.empty() ? std::nullopt : std::optional(ca_file->path());
  auto enrollment_file =
      write_temp_file(config.state_dir,
                      enrollment_document(ca_path, *dns_ip, bootstrap, *bootstrap_host, token_file->path()));
  if (!enrollment_file) return std::unexpected(report_local_failure(enrollment_file.error().display()));

  state.connection_status->set_connection_state("enrolling", std::nullopt);
  if (auto enrolled = services.enroll(config, enrollment_file->path()); !enrolled) {
    platform::log_message("enrollment failed: " + enrolled.error());
    state.connection_status->set_connection_state("setup-blocked", kEnrollmentFailedState);
    return refuse(StatusCode::FailedPrecondition, kEnrollmentFailedMessage);
  }
  if (auto provisioned = services.provision(Config(config)); !provisioned)
    return std::unexpected(report_local_failure(provisioned.error()));
  std::error_code removed;
  std::filesystem::remove(setup_marker_path(config), removed);
  if (removed)
    return std::unexpected(report_local_failure("removing the setup marker: " + removed.message()));

  json::Object answer;
  answer["state"] = "enrolled";
  return json::Value(std::move(answer));
}

local_api::Method setup_method(ControlState state, BlockingPoster post, SetupServices services) {
  return local_api::Method{
      std::string(local_api::kSetupPath),
      [state, post, services = std::move(services)](std::string bytes, local_api::ReplySink reply) {
        auto request = local_api::decode<local_api::SetupRequest>(bytes);
        if (!request) {
          reply(std::unexpected(Status{StatusCode::Internal, request.error().display()}));
          return;
        }
        // A job of its own: an enrolment and a provisioning may outlast the call, and go on when it ends.
        post([state, services, request = std::move(*request), reply = std::move(reply)] {
          local_api::Reply answer;
          try {
            auto result = handle_setup(state, request, services);
            if (result) {
              answer = local_api::encode(local_api::Document{json::write_compact(*result)});
            } else {
              answer = std::unexpected(std::move(result.error()));
            }
          } catch (const std::exception& e) {
            answer =
                std::unexpected(report_local_failure(std::string("the setup's work failed: ") + e.what()));
          } catch (...) {
            answer = std::unexpected(report_local_failure("the setup's work failed"));
          }
          reply(std::move(answer));
        });
      }};
}

}  // namespace tolvane::agent
