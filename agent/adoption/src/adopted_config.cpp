/*
 * Derives the agent's configuration from the legacy manifest and creates the file once. The
 * manifest is loaded, validated and turned into an adoption intent first; the endpoint, ports and
 * route hostname are then taken from those results, while the state paths and probe ports are
 * fixed here. The writer calls the text builder before it touches the target, so a rejected
 * manifest leaves no file behind.
 */
#include <cerrno>

#include <sys/stat.h>

#include <tolvane/agent/adoption/adopted_config.hpp>
#include <tolvane/agent/adoption/intent.hpp>
#include <tolvane/agent/adoption/source.hpp>
#include <tolvane/agent/lib/url.hpp>
#include <tolvane/agent/proxy/route_ports.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/durable_file.hpp>

namespace tolvane::agent {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::string_view kStateDir = "/var/lib/tolvane-agent";
// Shared by the early look and the failed rename, so the operator reads the same sentence
// whichever of them notices the existing file.
const AdoptionError kRefuseOverwrite =
    AdoptionError::rejected("refusing to overwrite existing agent configuration");

}  // namespace

std::expected<std::string, AdoptionError> adopted_config_text(const std::filesystem::path& source,
                                                              const ReleaseChecks& checks) {
  auto manifest = load_adoption_source(source);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto intent = build_adoption_intent(*manifest, checks);
  if (!intent) return std::unexpected(std::move(intent.error()));
  auto endpoint = parse_url(manifest->endpoint);
  if (!endpoint || !endpoint->host || endpoint->host->empty())
    return std::unexpected(AdoptionError::rejected("endpoint hostname absent"));
  // The route check runs inside, before the ports are counted.
  auto ports = load_route_ports(*intent);
  if (!ports) return std::unexpected(AdoptionError{AdoptionError::Kind::Intent, ports.error().display()});
  // 80 and 443 are opened whatever the routes ask for. With a route port of 8443 the list holds
  // 80, 443 and 8443, and it is used both for allowed_ingress_ports and for the ingress ports.
  ports->insert(80);
  ports->insert(443);
  Array port_list;
  for (auto port : *ports)
    port_list.push_back(Value(static_cast<std::uint64_t>(port)));
  const std::string state_dir(kStateDir);
  // probe_port and the port inside route_probe_url are both 9080 and must change together.
  // route_hostname is the key of the first entry in domains, or localhost when there are none.
  Object config{
      {"allowed_ingress_ports", Value(port_list)},
      {"appliance", Value(manifest->appliance)},
      {"cluster_id", Value(manifest->cluster_id)},
      {"credentials", Value(state_dir + "/credentials.json")},
      {"database", Value(state_dir + "/agent.db")},
      {"endpoint", Value(manifest->endpoint)},
      {"ingress", Value(Object{{"ports", Value(port_list)},
                               {"probe_port", Value(std::uint64_t{9080})},
                               {"tunnel_port", Value(std::uint64_t{9081})}})},
      {"quadlet_dir", Value("/etc/containers/systemd")},
      {"route_hostname",
       Value(intent->domains.empty() ? std::string("localhost") : intent->domains.begin()->first)},
      {"route_path", Value(state_dir + "/dynamic/routes.yaml")},
      {"route_probe_url", Value("http://127.0.0.1:9080/readyz")},
      {"state_dir", Value(state_dir)},
      {"systemd_dir", Value("/etc/systemd/system")},
      {"tls_domain", Value(*endpoint->host)},
  };
  return json::write_json_value(Value(std::move(config)));
}

std::expected<void, AdoptionError> write_adopted_config(const std::filesystem::path& source,
                                                        const std::filesystem::path& config,
                                                        const ReleaseChecks& checks) {
  auto text = adopted_config_text(source, checks);
  if (!text) return std::unexpected(std::move(text.error()));
  struct stat st {};
  // An early answer only: the guarantee comes from the non-replacing rename below. A dangling link
  // is also refused here, since lstat does not follow it. If lstat fails, the write goes ahead and
  // reports its own error.
  if (::lstat(config.c_str(), &st) == 0) return std::unexpected(kRefuseOverwrite);
  auto written = platform::write_file_atomic(config, *text, {.mode = 0600, .replace = platform::Replace::No});
  if (!written) {
    // Something appeared between the look and the rename: it stays, and the refusal is the same.
    if (written.error().step == platform::FileError::Step::Rename && written.error().os_error == EEXIST)
      return std::unexpected(kRefuseOverwrite);
    return std::unexpected(AdoptionError{AdoptionError::Kind::Io, written.error().display()});
  }
  return {};
}

}  // namespace tolvane::agent
