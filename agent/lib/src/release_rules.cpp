// The value rules of release validation: identity texts, container paths, image references, registry
// credentials and the service description of the app.
#include <algorithm>
#include <cstdint>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;

std::unexpected<ApplianceError> refuse(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

using platform::is_control;
using platform::is_white_space;

// True when `pred` holds for a code point of the UTF-8 text. Ill-formed bytes are taken as U+FFFD, which
// none of the rules below treats specially.
template <class Pred>
bool any_code_point(std::string_view text, Pred pred) {
  // Advances by the length of the decoded sequence, so a character of several bytes is judged once
  // and as a whole.
  for (std::size_t i = 0; i < text.size();) {
    const platform::DecodedCodePoint d = platform::decode_utf8_at(text, i);
    if (pred(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

// A string_view knows its length, so a NUL in the middle is found here, whereas an interface
// taking C strings would cut the text there.
bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool is_port(std::int64_t value) {
  return value >= 1 && value <= 65535;
}

}  // namespace

// Accepts 1 to 128 bytes of ASCII letters, digits, ".", "-" and "_". The ranges are spelled out so
// that the result doesn't depend on the locale.
bool is_identity_text(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// A valid name has no "/", which is what keeps a path of the form "app/service" unambiguous.
bool is_valid_service_name(std::string_view text) {
  return is_identity_text(text);
}

// Checks only the form of the text; whether the image exists is not asked.
ReleaseResult<void> check_image_reference(std::string_view image) {
  if (image.empty() || image.front() == '-' || holds_nul(image) || any_code_point(image, is_white_space))
    return refuse("invalid image");
  return {};
}

bool is_safe_registry_server(std::string_view server) {
  // The server is handed to the container runtime's login and logout as a bare argument: a leading "-"
  // would be read as an option, white space or a control character would split or disguise it.
  return !server.empty() && server.front() != '-' &&
         !any_code_point(server, [](char32_t cp) { return is_white_space(cp) || is_control(cp); });
}

// Has three outcomes. No user name and no password gives an empty optional, even if a server is
// named; all three parts in good form give a credential; anything between, such as a user name
// without a password, is refused.
ReleaseResult<std::optional<Credential>> registry_credential_from(std::string_view server,
                                                                  std::string_view username,
                                                                  std::string_view password) {
  if (username.empty() && password.empty()) return std::optional<Credential>();
  if (!server.empty() && !username.empty() && !password.empty() && !holds_nul(server) &&
      !holds_nul(username) && !holds_nul(password) && is_safe_registry_server(server)) {
    return std::optional<Credential>(
        Credential{std::string(server), std::string(username), std::string(password)});
  }
  return refuse("incomplete registry credential");
}

// Compares in place instead of building the joined path. For "web" and "api" the length must be 3
// + 1 + 3 = 7. The length test comes first: it keeps the index of the slash in range and stops the
// two names from overlapping. The returned pointer is valid only while the intent keeps this app.
ReleaseResult<App*> find_app_service(Intent& intent, std::string_view service_path) {
  if (!intent.app) return refuse("app service missing");
  const App& app = *intent.app;
  const bool same = service_path.size() == intent.app_name.size() + 1 + app.name.size() &&
                    service_path.starts_with(intent.app_name) &&
                    service_path[intent.app_name.size()] == '/' && service_path.ends_with(app.name);
  if (!same) return refuse("unknown service path");
  return &*intent.app;
}

ReleaseResult<std::vector<std::uint16_t>> collect_service_ports(
    const google::protobuf::RepeatedPtrField<tolvane::v1::PortMapping>& ports) {
  std::vector<std::uint16_t> out;
  out.reserve(static_cast<std::size_t>(ports.size()));
  for (const auto& port : ports) {
    // The protocol is judged before the port, so the first bad element names its first fault.
    if (port.protocol() != 1) return refuse("only TCP service ports supported");
    if (!is_port(port.container_port())) return refuse("invalid port");
    // The cast can't lose anything after the range check; without it, 70000 would turn into 4464.
    out.push_back(static_cast<std::uint16_t>(port.container_port()));
  }
  return out;
}

// An empty list means "leave as is" and a non-empty one replaces the old list entirely, so no list
// can be emptied this way. The app is changed as the checks proceed, so after a refusal it must
// not be used.
ReleaseResult<void> validate_service_spec(
    App& app, const google::protobuf::RepeatedPtrField<tolvane::v1::PortMapping>& ports,
    const google::protobuf::RepeatedPtrField<tolvane::v1::VolumeMount>& volumes,
    const google::protobuf::RepeatedPtrField<tolvane::v1::FileMount>& files,
    const tolvane::v1::HealthCheck* health_check) {
  if (!ports.empty()) {
    auto collected = collect_service_ports(ports);
    if (!collected) return std::unexpected(std::move(collected.error()));
    app.ports = std::move(*collected);
  }
  if (!volumes.empty()) {
    // Cleared first, so that duplicates are looked for among the new entries only and repeating an
    // old mount is no conflict.
    app.volumes.clear();
    for (const auto& volume : volumes) {
      if (!is_identity_text(volume.name()) || !is_normalized_absolute_path(volume.mount_path()))
        return refuse("invalid volume");
      // The mount path is the key: one volume may appear at two paths, but two volumes can't share
      // a path.
      if (!app.volumes.emplace(volume.mount_path(), volume.name()).second)
        return refuse("duplicate volume target");
    }
  }
  if (!files.empty()) {
    app.files.clear();
    for (const auto& file : files) {
      if (!is_normalized_absolute_path(file.mount_path()) || file.mode() > kMaxInlineFileMode ||
          file.content().size() > kMaxInlineFileBytes) {
        return refuse("invalid inline file");
      }
      // Mode 0 stands for "not given" and becomes the default, so a file with no permission bits
      // at all can't be requested.
      InlineFile inline_file{Bytes(file.content().begin(), file.content().end()),
                             file.mode() == 0 ? kDefaultInlineFileMode : file.mode(), file.uid(), file.gid()};
      if (!app.files.emplace(file.mount_path(), std::move(inline_file)).second)
        return refuse("duplicate file target");
    }
  }
  // A given health check sets the readiness port. Without one, the port from an earlier command
  // stays in force, and only a service that never had one is refused.
  if (health_check != nullptr) {
    if (!health_check->has_http()) return refuse("HTTP probe required");
    if (!is_port(health_check->http().port())) return refuse("invalid port");
    app.readiness_port = static_cast<std::uint16_t>(health_check->http().port());
  } else if (app.readiness_port == 0) {
    return refuse("readiness port not declared");
  }
  // Runs on every call, since either a new port list or a new probe can break the match. With
  // ports 8080 and 9090, a probe on 8081 is refused.
  if (std::find(app.ports.begin(), app.ports.end(), app.readiness_port) == app.ports.end())
    return refuse("readiness port not declared");
  return {};
}

// The size is tested along with the names: two databases must be postgres and valkey, and a third
// of any name is refused.
ReleaseResult<void> require_fixed_appliance(const Intent& intent) {
  const bool shape =
      intent.app.has_value() && intent.databases.contains("postgres") &&
      (intent.databases.size() == 1 || (intent.databases.size() == 2 && intent_has_valkey(intent)));
  if (!shape) return refuse("fixed appliance requires app and postgres, optionally valkey");
  return {};
}

bool intent_has_valkey(const Intent& intent) {
  return intent.databases.contains("valkey");
}

}  // namespace tolvane::agent
