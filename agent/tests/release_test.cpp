// Release validation over every command kind, and admission into a real state database.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <tolvane/agent/bootstrap/release_checks.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-proto/command.hpp>
#include <tolvane/zor-proto/domain.hpp>

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;
using tolvane::v1::CommandEnvelope;

// The name passed to validation as the local appliance. The command texts and release_of spell
// "shop-1" out by hand, so changing the constant alone would turn accepted commands into
// cross-appliance refusals.
constexpr std::string_view kAppliance = "shop-1";

// Turns protobuf text format into a message. A text that does not parse is recorded as a test
// failure with the text printed, and the function still returns the message; an ASSERT could not
// be used here because it needs a function returning void.
CommandEnvelope envelope(std::string_view text) {
  CommandEnvelope out;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &out)) << text;
  return out;
}

// One enclosed command, in the text form of an envelope's command member.
std::string release_of(std::string_view id, const std::vector<std::string>& commands) {
  // The id and the commands are pasted in without escaping, so an id holding a quote or a
  // backslash would change the structure of the text. The appliance name is fixed; a case that
  // needs a release for another appliance writes its text out in full.
  std::string text = "id: \"" + std::string(id) + "\" submit_release { appliance_name: \"shop-1\" ";
  for (const auto& c : commands)
    text += "commands { " + c + " } ";
  return text + "}";
}

// The app name is the first half of the service path in kAddService: "shop/web" is service web of
// app shop. The command must therefore stand before kAddService in a release, or the service is
// refused with "unknown app".
const std::string kCreateApp = R"(create_app { appliance_name: "shop-1" app_name: "shop" })";
// The readiness probe's port must be among the declared ports. The second port, 9090, gives the
// update tests something to move the probe to, and the TCP route of with_domain points at it. The
// adopted-storage cases compare against the volume "data" on /var/lib/data, so changing either
// part changes what they prove.
const std::string kAddService =
    R"(add_service { app_path: "shop/web" image: "registry.example/shop/web:1" replicas: 1
       ports { container_port: 8080 protocol: 1 } ports { container_port: 9090 protocol: 1 }
       volumes { name: "data" mount_path: "/var/lib/data" }
       health_check { http { port: 8080 path: "/health" } } })";
// The retention setting gives the update tests a stored key to unset. Version "15" is the one an
// update may repeat; "16" is refused as an upgrade.
const std::string kCreatePostgres =
    R"(create_database { name: "postgres" appliance_name: "shop-1" engine: "postgres" version: "15"
       image: "postgres:15" config { key: "_backup_retention" value: "5" } })";
// Uses the hostname that with_domain stores, so the same text adds a domain on the installed base
// and is a duplicate on Base::Domain.
const std::string kAddDomain = R"(add_domain { appliance_name: "shop-1" hostname: "shop.example" })";

// The first release of the appliance: the app with its service and PostgreSQL.
CommandEnvelope first_release(std::string_view id = "r1") {
  // The three commands travel in one envelope because the app, the service and PostgreSQL must all
  // be there when the release ends. kCreateApp sent alone as a first release is refused for that
  // reason.
  return envelope(release_of(id, {kCreateApp, kAddService, kCreatePostgres}));
}

// The base is produced by validate_release from no current intent, not written out by hand, so it
// carries revision "r1" and whatever validation derives. FirstReleaseBuildsTheWholeIntent checks a
// hand-written Intent against the same path; if that test fails, look there before the tests that
// start from this base.
Intent installed() {
  auto intent = validate_release(kAppliance, nullptr, first_release(), release_checks());
  EXPECT_TRUE(intent.has_value()) << intent.error().display();
  return *intent;
}

// Puts the domain and its two routes straight into the intent, without going through the domain
// commands, so the route tests start from a state that does not depend on the code they check. The
// routes are stored as encoded protobuf bytes, not as messages.
Intent with_domain() {
  Intent intent = installed();
  intent.domains["shop.example"] = Domain{};
  tolvane::v1::DomainHttpRoute route;
  route.set_path_prefix("/");
  route.set_service_path("shop/web");
  route.set_target_port(8080);
  route.set_tls_mode(1);
  const std::string http = zor_proto::encode_domain_http_route(route);
  // HTTP routes are keyed by their path prefix, so the key has to match the prefix set in the
  // route above. A removal with path_prefix "/" finds this entry by the key.
  intent.domains["shop.example"].http["/"] = Bytes(http.begin(), http.end());
  tolvane::v1::DomainTcpRoute tcp;
  tcp.set_service_path("shop/web");
  tcp.set_target_port(9090);
  tcp.set_listen_port(7000);
  tcp.set_tls_mode(1);
  const std::string tcp_bytes = zor_proto::encode_domain_tcp_route(tcp);
  // TCP routes are keyed by service path and target port joined with a colon: "shop/web" and 9090
  // give "shop/web:9090". The listen port 7000 is not part of the key.
  intent.domains["shop.example"].tcp["shop/web:9090"] = Bytes(tcp_bytes.begin(), tcp_bytes.end());
  return intent;
}

// The states a command can be applied to. None stands for an appliance with no intent yet; the
// others start from installed() and change one aspect of it.
enum class Base { None, Installed, Domain, Adopted, OtherAppliance, ThirdDatabase };

// Builds a new Intent on each call, so a test may change its copy without affecting another case.
Intent base_intent(Base base) {
  switch (base) {
    // run() handles this value itself by passing a null pointer, which is how validate_release is
    // told that there is no current intent. An empty Intent would be a different input.
    case Base::None:
      return {};
    case Base::Installed:
      return installed();
    case Base::Domain:
      return with_domain();
    case Base::Adopted: {
      Intent intent = installed();
      // An empty container list is enough to turn the storage rule on: what counts for these cases
      // is that the optional holds a value, not what the list contains.
      intent.adoption = std::vector<appliance::Container>{};
      return intent;
    }
    case Base::OtherAppliance: {
      Intent intent = installed();
      // Renamed after validation, with everything else left as installed. The case using it sends
      // a set_config, which names no appliance, so the mismatch between the stored name and
      // kAppliance is what gets reported.
      intent.appliance = "shop-2";
      return intent;
    }
    case Base::ThirdDatabase: {
      Intent intent = installed();
      // No command can create this database, since create_database refuses the name redis, so it
      // is inserted directly. The case then sends a harmless set_config and is still refused,
      // which shows that the shape of the resulting intent is checked even when the command
      // touches no database.
      intent.databases["redis"] = Database{"redis", "redis:7", "7", {}};
      return intent;
    }
  }
  // Reached if the value is none of the enumerators; without it control could run off the end of a
  // function that returns a value.
  return {};
}

// One row of the refusal table. A row is applied to a newly built base, so rows do not depend on
// one another and can be added or moved freely.
struct RefusalCase {
  const char* name;
  Base base;
  std::string text;     // the envelope in text form
  std::string refusal;  // the message after "unsupported or invalid appliance command: "
};

// Validates one envelope against the chosen base. With Base::None the current intent is a null
// pointer; otherwise the base lives in a local for the length of the call and its address is
// passed. Nothing is written to a store here, which is why the same ids can be used in case after
// case.
ReleaseResult<Intent> run(Base base, const CommandEnvelope& env, std::string_view appliance = kAppliance) {
  if (base == Base::None) return validate_release(appliance, nullptr, env, release_checks());
  const Intent current = base_intent(base);
  return validate_release(appliance, &current, env, release_checks());
}

// The command sits directly in the envelope, not inside submit_release. The difference matters for
// a PostgreSQL image refresh, which is accepted in this form and refused within a release. As in
// release_of, the id is pasted in unescaped, and an empty one yields id: "".
std::string single(std::string_view id, std::string_view command) {
  return "id: \"" + std::string(id) + "\" " + std::string(command);
}

// Every refusal, in the order the checks run; where one envelope breaks two rules the case shows which
// one is reported.
std::vector<RefusalCase> refusal_cases() {
  // One byte over the limit: 128 is the longest identity accepted, as the appliance name test
  // below confirms.
  const std::string long_id(129, 'a');
  // The texts are raw strings, so the protobuf parser and not C++ decodes their escapes: \302\240
  // becomes the no-break space, \343\200\200 the ideographic space, \000 a NUL. Fields left out
  // read as their defaults, so a port without a protocol is refused just like one with protocol 2.
  // To see a double fault, take "two replicas before the path": the path "web" has no slash and
  // replicas is 2, and the replica message wins. "service path without slash" then mends the
  // replicas but keeps the image "-x", and the path message wins over the image.
  return {
      // The envelope and the release as a whole.
      {"empty id", Base::None, single("", kCreateApp), "invalid appliance or command identity"},
      {"empty id before missing command", Base::Installed, R"(id: "")",
       "invalid appliance or command identity"},
      {"id of 129 bytes", Base::Installed, single(long_id, kCreateApp),
       "invalid appliance or command identity"},
      {"id with a space", Base::Installed, single("r 1", kCreateApp),
       "invalid appliance or command identity"},
      {"id with a slash", Base::Installed, single("r/1", kCreateApp),
       "invalid appliance or command identity"},
      {"current intent of another appliance", Base::OtherAppliance,
       single("r2", R"(set_config { service_path: "shop/web" })"), "cross-appliance command"},
      {"release for another appliance before its emptiness", Base::None,
       R"(id: "r1" submit_release { appliance_name: "shop-2" })", "cross-appliance command"},
      {"release without commands", Base::None, R"(id: "r1" submit_release { appliance_name: "shop-1" })",
       "empty release"},
      {"missing command", Base::Installed, R"(id: "r2")", "missing command"},
      {"release inside a release", Base::Installed,
       release_of("r2", {R"(submit_release { appliance_name: "shop-1" })"}),
       "command outside fixed appliance subset"},
      {"release holding a restart", Base::Installed,
       release_of("r2", {R"(set_config { service_path: "shop/web" env { key: "A" value: "1" } })",
                         R"(restart_instances { appliance_name: "shop-1" })"}),
       "command outside fixed appliance subset"},
      {"image refresh inside a release", Base::Installed,
       release_of(
           "r2", {R"(update_database { name: "postgres" appliance_name: "shop-1" image: "postgres:15.2" })"}),
       "PostgreSQL image refresh must be a standalone command"},
      {"adopted app volumes changed", Base::Adopted,
       single("r2", R"(update_service { app_path: "shop" service_name: "web"
                       volumes { name: "data" mount_path: "/srv/data" } })"),
       "adopted application storage changes require explicit migration"},
      {"adopted app volume renamed", Base::Adopted,
       single("r2", R"(update_service { app_path: "shop" service_name: "web"
                       volumes { name: "other" mount_path: "/var/lib/data" } })"),
       "adopted application storage changes require explicit migration"},
      {"first release without postgres", Base::None, release_of("r1", {kCreateApp, kAddService}),
       "fixed appliance requires app and postgres, optionally valkey"},
      {"first release of one command", Base::None, single("r1", kCreateApp),
       "fixed appliance requires app and postgres, optionally valkey"},
      {"a database beside postgres and valkey", Base::ThirdDatabase,
       single("r2", R"(set_config { service_path: "shop/web" })"),
       "fixed appliance requires app and postgres, optionally valkey"},
      {"postgres settings refused by the backup reader", Base::None,
       release_of("r1", {kCreateApp, kAddService,
                         R"(create_database { name: "postgres" appliance_name: "shop-1" engine: "postgres"
                            image: "postgres:15" config { key: "shared_buffers" value: "1GB" } })"}),
       "unsupported PostgreSQL config key"},
      {"backup setting refused by the backup reader", Base::Installed,
       single("r2", R"(update_database { name: "postgres" appliance_name: "shop-1"
                       config_set { key: "_backup_retention" value: "0" } })"),
       "invalid backup cron field"},
      {"route TLS mode refused by the route check", Base::Domain,
       single("r2", R"(add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                       http { path_prefix: "/x" service_path: "shop/web" target_port: 8080 tls_mode: 2 } })"),
       "unknown route TLS mode"},
      {"mDNS for a name outside .local", Base::Installed,
       single("r2",
              R"(add_domain { appliance_name: "shop-1" hostname: "shop.example" mdns_announce: true })"),
       "mDNS announcements require a concrete .local hostname"},
      {"valkey with settings", Base::Installed,
       single("r2", R"(create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey"
                       image: "valkey:7" config { key: "maxmemory" value: "1gb" } })"),
       "Valkey config unsupported"},

      // CreateAppCommand
      {"create app for another appliance", Base::None,
       release_of("r1", {R"(create_app { appliance_name: "shop-2" app_name: "shop" })"}),
       "cross-appliance command"},
      {"second app", Base::Installed,
       single("r2", R"(create_app { appliance_name: "shop-1" app_name: "shop" })"),
       "only one unlabeled app allowed"},
      {"app name not a name", Base::None,
       release_of("r1", {R"(create_app { appliance_name: "shop-1" app_name: "my shop" })"}),
       "only one unlabeled app allowed"},
      {"app with labels", Base::None,
       release_of(
           "r1",
           {R"(create_app { appliance_name: "shop-1" app_name: "shop" labels { key: "a" value: "b" } })"}),
       "only one unlabeled app allowed"},

      // AddServiceCommand, its checks in order.
      {"service when one exists", Base::Installed,
       single("r2", R"(add_service { app_path: "shop/api" image: "x" replicas: 1 })"),
       "one app replica required"},
      {"two replicas before the path", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "web" replicas: 2 })"}),
       "one app replica required"},
      {"negative replicas on add", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" replicas: -1 })"}),
       "one app replica required"},
      {"service path without slash", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "web" image: "-x" replicas: 1 })"}),
       "invalid service path"},
      {"service of another app", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "other/web" image: "-x" replicas: 1 })"}),
       "unknown app"},
      {"service name with a slash", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web/x" replicas: 1 })"}),
       "unknown app"},
      {"service before the app", Base::None,
       release_of("r1", {R"(add_service { app_path: "shop/web" replicas: 1 })", kCreateApp}), "unknown app"},
      {"image beginning with a dash", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "-x" replicas: 1
                                         rolling_update { } })"}),
       "invalid image"},
      {"empty image on add", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" replicas: 1 })"}),
       "invalid image"},
      {"image with a space", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "a b" replicas: 1 })"}),
       "invalid image"},
      {"image with a no-break space", Base::None,
       release_of("r1",
                  {kCreateApp, R"(add_service { app_path: "shop/web" image: "a\302\240b" replicas: 1 })"}),
       "invalid image"},
      {"image with an ideographic space", Base::None,
       release_of(
           "r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "a\343\200\200b" replicas: 1 })"}),
       "invalid image"},
      {"image with a NUL", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "a\000b" replicas: 1 })"}),
       "invalid image"},
      {"rolling updates switched off", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         rolling_update { } registry_username: "u" })"}),
       "rolling updates mandatory"},
      {"user name without password", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         registry_server: "r.example" registry_username: "u"
                                         ports { container_port: 0 } })"}),
       "incomplete registry credential"},
      {"password without user name", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         registry_server: "r.example" registry_password: "p" })"}),
       "incomplete registry credential"},
      {"credential without server", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         registry_username: "u" registry_password: "p" })"}),
       "incomplete registry credential"},
      {"server taken for an option", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         registry_server: "--password=x" registry_username: "u" registry_password: "p" })"}),
       "incomplete registry credential"},
      {"port protocol other than TCP first", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 8080 protocol: 2 } ports { container_port: 0 protocol: 1 } })"}),
       "only TCP service ports supported"},
      {"port without protocol", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 8080 } })"}),
       "only TCP service ports supported"},
      {"port 0", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 0 protocol: 1 } volumes { name: "a/b" } })"}),
       "invalid port"},
      {"port 65536", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 65536 protocol: 1 } })"}),
       "invalid port"},
      {"port -1", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: -1 protocol: 1 } })"}),
       "invalid port"},
      {"volume name with a slash", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 80 protocol: 1 }
                                         volumes { name: "a/b" mount_path: "/data" } files { mount_path: "/" } })"}),
       "invalid volume"},
      {"volume path with a trailing slash", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         volumes { name: "data" mount_path: "/data/" } })"}),
       "invalid volume"},
      {"volume path with a doubled slash", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         volumes { name: "data" mount_path: "//data" } })"}),
       "invalid volume"},
      {"volume path with a dot-dot", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         volumes { name: "data" mount_path: "/srv/../etc" } })"}),
       "invalid volume"},
      {"volume path with a dot", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         volumes { name: "data" mount_path: "/srv/./data" } })"}),
       "invalid volume"},
      {"volume path that is relative", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         volumes { name: "data" mount_path: "data" } })"}),
       "invalid volume"},
      {"volume path with a C1 control", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         volumes { name: "data" mount_path: "/da\302\205ta" } })"}),
       "invalid volume"},
      {"two volumes on one path", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         volumes { name: "a" mount_path: "/data" } volumes { name: "b" mount_path: "/data" }
                                         files { mount_path: "/" } })"}),
       "duplicate volume target"},
      {"file mode 512", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         files { mount_path: "/etc/app.conf" mode: 512 } })"}),
       "invalid inline file"},
      {"file path with a trailing slash", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         files { mount_path: "/etc/" } })"}),
       "invalid inline file"},
      {"two files on one path", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         files { mount_path: "/etc/a" } files { mount_path: "/etc/a" mode: 1 }
                                         health_check { tcp { port: 1 } } })"}),
       "duplicate file target"},
      {"TCP health check", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 8080 protocol: 1 } health_check { tcp { port: 8080 } } })"}),
       "HTTP probe required"},
      {"exec health check", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 8080 protocol: 1 } health_check { exec { command: "true" } } })"}),
       "HTTP probe required"},
      {"health check without a check", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 8080 protocol: 1 } health_check { interval_seconds: 5 } })"}),
       "HTTP probe required"},
      {"HTTP probe on port 0", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 8080 protocol: 1 } health_check { http { port: 0 } } })"}),
       "invalid port"},
      {"no health check on a new service", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 8080 protocol: 1 } })"}),
       "readiness port not declared"},
      {"probe port not among the ports", Base::None,
       release_of("r1", {kCreateApp, R"(add_service { app_path: "shop/web" image: "x" replicas: 1
                                         ports { container_port: 80 protocol: 1 } health_check { http { port: 8080 } } })"}),
       "readiness port not declared"},

      // UpdateServiceCommand
      {"update with two replicas", Base::Installed,
       single("r2",
              R"(update_service { app_path: "shop" service_name: "web" replicas: 2 rolling_update { } })"),
       "one replica required"},
      {"update with negative replicas", Base::Installed,
       single("r2", R"(update_service { app_path: "shop" service_name: "web" replicas: -1 })"),
       "one replica required"},
      {"update with rolling updates off", Base::Installed,
       single("r2", R"(update_service { app_path: "x" rolling_update { enabled: false max_surge: 1 } })"),
       "rolling updates mandatory"},
      {"update before the service", Base::None,
       release_of("r1", {kCreateApp, R"(update_service { app_path: "shop" service_name: "web" })"}),
       "app service missing"},
      {"update of another service", Base::Installed,
       single("r2", R"(update_service { app_path: "shop" service_name: "api" image: "-x" })"),
       "unknown service path"},
      {"update with a bad image", Base::Installed,
       single(
           "r2",
           R"(update_service { app_path: "shop" service_name: "web" image: "a\tb" registry_username: "u" })"),
       "invalid image"},
      {"update with a partial credential", Base::Installed,
       single("r2", R"(update_service { app_path: "shop" service_name: "web" registry_username: "u" })"),
       "incomplete registry credential"},
      {"update whose ports drop the readiness port", Base::Installed,
       single(
           "r2",
           R"(update_service { app_path: "shop" service_name: "web" ports { container_port: 9090 protocol: 1 } })"),
       "readiness port not declared"},
      {"update with an exec probe", Base::Installed,
       single("r2", R"(update_service { app_path: "shop" service_name: "web" health_check { exec { } } })"),
       "HTTP probe required"},

      // SetConfigCommand and UnsetConfigCommand
      {"set config before the service", Base::None,
       release_of("r1", {kCreateApp, R"(set_config { service_path: "shop/web" })"}), "app service missing"},
      {"set config of another service", Base::Installed,
       single("r2", R"(set_config { service_path: "shop/api" })"), "unknown service path"},
      {"environment name with =", Base::Installed,
       single("r2", R"(set_config { service_path: "shop/web" env { key: "A=B" value: "1" } })"),
       "invalid environment"},
      {"empty environment name", Base::Installed,
       single("r2", R"(set_config { service_path: "shop/web" env { key: "" value: "1" } })"),
       "invalid environment"},
      {"environment value with a NUL", Base::Installed,
       single("r2", R"(set_config { service_path: "shop/web" env { key: "A" value: "a\000b" } })"),
       "invalid environment"},
      {"unset config of another service", Base::Installed,
       single("r2", R"(unset_config { service_path: "shop" keys: "A" })"), "unknown service path"},

      // CreateDatabaseCommand and UpdateDatabaseCommand
      {"database for another appliance", Base::Installed,
       single("r2", R"(create_database { name: "redis" appliance_name: "shop-2" })"),
       "cross-appliance command"},
      {"database named redis", Base::Installed,
       single("r2",
              R"(create_database { name: "redis" appliance_name: "shop-1" engine: "redis" image: "x" })"),
       "unsupported database"},
      {"valkey with the postgres engine", Base::Installed,
       single("r2",
              R"(create_database { name: "valkey" appliance_name: "shop-1" engine: "postgres" image: "x" })"),
       "unsupported database"},
      {"postgres twice", Base::Installed,
       single(
           "r2",
           R"(create_database { name: "postgres" appliance_name: "shop-1" engine: "postgres" image: "-x" })"),
       "database exists or internal config unsupported"},
      {"database with a bad image", Base::Installed,
       single("r2",
              R"(create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey" image: "-x" })"),
       "invalid image"},
      {"update of valkey", Base::Installed,
       single("r2", R"(update_database { name: "valkey" appliance_name: "shop-1" version: "99" })"),
       "only PostgreSQL updates supported"},
      {"update of postgres before it exists", Base::None,
       release_of("r1", {kCreateApp, kAddService,
                         R"(update_database { name: "postgres" appliance_name: "shop-1" })"}),
       "database missing"},
      {"postgres version change", Base::Installed,
       single("r2", R"(update_database { name: "postgres" appliance_name: "shop-1" version: "16"
                       config_set { key: "foo" value: "1" } })"),
       "database upgrades require maintenance"},
      {"setting that is not a backup key", Base::Installed,
       single("r2", R"(update_database { name: "postgres" appliance_name: "shop-1" version: "15"
                       config_set { key: "work_mem" value: "1MB" } })"),
       "only backup configuration updates supported"},
      {"unsetting a key that is not a backup key, with an image", Base::Installed,
       single("r2", R"(update_database { name: "postgres" appliance_name: "shop-1" image: "postgres:15.2"
                       config_unset: "work_mem" })"),
       "only backup configuration updates supported"},
      {"image refresh with a setting", Base::Installed,
       single("r2", R"(update_database { name: "postgres" appliance_name: "shop-1" image: "-x"
                       config_set { key: "_backup_retention" value: "3" } })"),
       "image refresh cannot change backup configuration"},
      {"image refresh with a bad image", Base::Installed,
       single("r2", R"(update_database { name: "postgres" appliance_name: "shop-1" image: "-x" })"),
       "invalid image"},

      // Domain commands
      {"domain for another appliance", Base::Installed,
       single("r2", R"(add_domain { appliance_name: "shop-2" hostname: "" })"), "cross-appliance command"},
      {"domain without hostname", Base::Installed, single("r2", R"(add_domain { appliance_name: "shop-1" })"),
       "invalid or duplicate domain"},
      {"domain twice", Base::Domain, single("r2", kAddDomain), "invalid or duplicate domain"},
      {"update of a missing domain", Base::Installed,
       single("r2", R"(update_domain { appliance_name: "shop-1" hostname: "shop.example" })"),
       "domain missing"},
      {"removal of a missing domain", Base::Installed,
       single("r2", R"(remove_domain { appliance_name: "shop-1" hostname: "shop.example" })"),
       "domain missing"},
      {"route for another appliance", Base::Domain,
       single("r2", R"(add_domain_route { appliance_name: "x" hostname: "shop.example" })"),
       "cross-appliance command"},
      {"route command without a route", Base::Installed,
       single("r2", R"(add_domain_route { appliance_name: "shop-1" hostname: "nowhere.example" })"),
       "missing route"},
      {"route before the service", Base::None,
       release_of("r1", {kCreateApp, kAddDomain,
                         R"(add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                            http { path_prefix: "/" service_path: "shop/web" target_port: 8080 } })"}),
       "app service missing"},
      {"route to another service before its domain", Base::Installed,
       single("r2", R"(add_domain_route { appliance_name: "shop-1" hostname: "nowhere.example"
                       tcp { service_path: "shop/api" target_port: 0 } })"),
       "unknown service path"},
      {"route to a missing domain", Base::Installed,
       single("r2", R"(add_domain_route { appliance_name: "shop-1" hostname: "nowhere.example"
                       http { service_path: "shop/web" target_port: 0 } })"),
       "domain missing"},
      {"HTTP route to port 0 before its prefix", Base::Domain,
       single("r2", R"(add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                       http { service_path: "shop/web" target_port: 0 } })"),
       "invalid port"},
      {"TCP route to port 65536", Base::Domain,
       single("r2", R"(add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                       tcp { service_path: "shop/web" target_port: 65536 } })"),
       "invalid port"},
      {"HTTP route without prefix", Base::Domain,
       single("r2", R"(add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                       http { service_path: "shop/web" target_port: 8080 } })"),
       "invalid route path"},
      {"HTTP route prefix without slash", Base::Domain,
       single("r2", R"(add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                       http { path_prefix: "api" service_path: "shop/web" target_port: 8080 } })"),
       "invalid route path"},
      {"route removal on a missing domain", Base::Installed,
       single(
           "r2",
           R"(remove_domain_route { appliance_name: "shop-1" hostname: "shop.example" path_prefix: "/" })"),
       "domain missing"},
      {"removal of a missing HTTP route", Base::Domain,
       single(
           "r2",
           R"(remove_domain_route { appliance_name: "shop-1" hostname: "shop.example" path_prefix: "/api" })"),
       "route missing"},
      {"TCP removal without port", Base::Domain,
       single(
           "r2",
           R"(remove_domain_route { appliance_name: "shop-1" hostname: "shop.example" service_path: "shop/web" })"),
       "exact TCP route required"},
      {"TCP removal with a negative port", Base::Domain,
       single("r2", R"(remove_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                       service_path: "shop/web" target_port: -9090 })"),
       "exact TCP route required"},
      {"removal of a missing TCP route", Base::Domain,
       single("r2", R"(remove_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                       service_path: "shop/web" target_port: 8080 })"),
       "exact TCP route required"},

      // Registry credentials
      {"credential for another appliance", Base::Installed,
       single("r2", R"(set_registry_credential { appliance_name: "shop-2" })"), "cross-appliance command"},
      {"credential of a server alone", Base::Installed,
       single("r2", R"(set_registry_credential { appliance_name: "shop-1" server: "r.example" })"),
       "empty registry credential"},
      {"credential without anything", Base::Installed,
       single("r2", R"(set_registry_credential { appliance_name: "shop-1" })"), "empty registry credential"},
      {"credential without password", Base::Installed,
       single("r2",
              R"(set_registry_credential { appliance_name: "shop-1" server: "r.example" username: "u" })"),
       "incomplete registry credential"},
      {"credential with a NUL in the password", Base::Installed,
       single("r2", R"(set_registry_credential { appliance_name: "shop-1" server: "r.example" username: "u"
                       password: "p\000" })"),
       "incomplete registry credential"},
      {"server beginning with a dash", Base::Installed,
       single(
           "r2",
           R"(set_registry_credential { appliance_name: "shop-1" server: "-r.example" username: "u" password: "p" })"),
       "incomplete registry credential"},
      {"server with a space", Base::Installed,
       single(
           "r2",
           R"(set_registry_credential { appliance_name: "shop-1" server: "r.example x" username: "u" password: "p" })"),
       "incomplete registry credential"},
      {"server with a line feed", Base::Installed,
       single(
           "r2",
           R"(set_registry_credential { appliance_name: "shop-1" server: "r.example\n" username: "u" password: "p" })"),
       "incomplete registry credential"},
      {"server with a control character", Base::Installed,
       single(
           "r2",
           R"(set_registry_credential { appliance_name: "shop-1" server: "r\033x" username: "u" password: "p" })"),
       "incomplete registry credential"},
      {"server with a DEL", Base::Installed,
       single(
           "r2",
           R"(set_registry_credential { appliance_name: "shop-1" server: "r\177x" username: "u" password: "p" })"),
       "incomplete registry credential"},
      {"unset credential for another appliance", Base::Installed,
       single("r2", R"(unset_registry_credential { appliance_name: "" server: "r.example" })"),
       "cross-appliance command"},
  };
}

// Runs the table row by row. The texts carry a second fault in many rows, so moving one check
// ahead of another in the validator shows up here as a changed message, even though the envelope
// is still refused.
TEST(ReleaseValidation, EveryRefusalInItsOrder) {
  for (const auto& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    auto result = run(c.base, envelope(c.text));
    // ASSERT leaves the whole test, so the rows after a wrongly accepted one are not run. It has
    // to come first because the lines below read error(), which exists only when the result holds
    // no value.
    ASSERT_FALSE(result.has_value()) << c.name << " was accepted";
    // Refusals by validation are of kind Invalid. The admission tests further down meet the other
    // two kinds, Store and Cipher, for failures that do not come from the command.
    EXPECT_EQ(result.error().kind(), ApplianceError::Kind::Invalid) << c.name;
    EXPECT_EQ(result.error().message(), c.refusal) << c.name;
    // message() is the bare reason and display() the same reason behind a fixed prefix. Both are
    // compared, so rewording either one is noticed.
    EXPECT_EQ(result.error().display(), "unsupported or invalid appliance command: " + c.refusal) << c.name;
  }
}

// Eleven kinds, each sent in two forms, make 22 refusals. An implementation that looked inside
// first would answer otherwise: the appliance "x" with "cross-appliance command", or the image
// "-x" with "invalid image".
TEST(ReleaseValidation, EveryKindOutsideTheShapeIsRefusedUnreadAloneAndInARelease) {
  // The fields are set so that any look at them would fail differently.
  const std::vector<std::string> kinds = {
      R"(delete_app { appliance_name: "x" })",
      R"(remove_service { app_path: "x" })",
      R"(allow_network { source_service_path: "x" })",
      R"(deny_network { })",
      R"(create_backup { appliance_name: "x" })",
      R"(restore_backup { appliance_name: "x" })",
      R"(restart_instances { appliance_name: "x" })",
      R"(upsert_node_config { })",
      R"(placement { image: "-x" })",
      R"(bind_volume { name: "x" })",
      R"(unbind_volume { })",
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    // The enclosed form has to give the same message as the bare one, so wrapping a command in a
    // release neither lets it through nor changes the reason.
    for (const auto& text : {single("r2", kind), release_of("r2", {kind})}) {
      auto result = run(Base::Installed, envelope(text));
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "command outside fixed appliance subset");
    }
  }
}

// The local appliance name follows the same rule as the command id and shares its message. The
// release passed in names shop-1, which matches none of the three names, so the expected message
// also shows that the name is judged before the appliances are compared.
TEST(ReleaseValidation, AnApplianceNameThatIsNotANameIsRefused) {
  for (const std::string& name : {std::string(""), std::string(129, 'n'), std::string("shop 1")}) {
    auto result = validate_release(name, nullptr, first_release(), release_checks());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid appliance or command identity");
  }
  // Both identities are taken to exactly 128 bytes, the upper limit, and must be accepted.
  const std::string longest(128, 'n');
  auto env = envelope(release_of(std::string(128, 'i'), {kCreateApp, kAddService, kCreatePostgres}));
  // release_of can write only shop-1, so the envelope is turned back into text, the name is
  // replaced wherever it occurs, and envelope() parses the result again.
  auto text = env.DebugString();
  // The search starts from the beginning after each replacement. It ends because the new name
  // consists of the letter n alone and so cannot contain "shop-1". The 6 in the replacement is the
  // length of "shop-1"; "shop/web" does not match and stays as it is.
  for (std::size_t at = text.find("shop-1"); at != std::string::npos; at = text.find("shop-1"))
    text.replace(at, 6, longest);
  auto result = validate_release(longest, nullptr, envelope(text), release_checks());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The id of the accepted envelope becomes the revision of the intent, here at its full length.
  EXPECT_EQ(result->revision, std::string(128, 'i'));
}

TEST(ReleaseValidation, FirstReleaseBuildsTheWholeIntent) {
  auto env = envelope(release_of(
      "r1",
      {kCreateApp, kAddService, kCreatePostgres,
       R"(set_config { service_path: "shop/web" env { key: "B" value: "2" } env { key: "A" value: "1" } })",
       R"(add_service { app_path: "x" replicas: 1 })"}));
  // The last command is refused: nothing of the release is kept, whatever came before it.
  auto refused = validate_release(kAppliance, nullptr, env, release_checks());
  // The fifth command asks for one replica, so the count is fine; the message comes from the
  // service that the second command has already added. Its path "x" and its missing image are
  // faults too, but are not reached.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "one app replica required");

  // Dropping the refused command leaves a valid release of four. The id "r1" can be used again
  // because validation alone records nothing.
  env.mutable_submit_release()->mutable_commands()->RemoveLast();
  auto intent = validate_release(kAppliance, nullptr, env, release_checks());
  ASSERT_TRUE(intent.has_value()) << intent.error().display();
  // The expected value is written out by hand, starting from new_intent, so that this test does
  // not lean on installed(), which comes from the code being tested.
  Intent expected = new_intent("shop-1");
  expected.revision = "r1";
  expected.app_name = "shop";
  // The variables were sent as B, then A, and the expected value lists A first, so their order in
  // the command does not matter. Volumes are keyed by mount path with the volume name as the
  // value, the reverse of how the command lists them. The readiness port is taken from the health
  // check.
  expected.app = App{.name = "web",
                     .image = "registry.example/shop/web:1",
                     .env = {{"A", "1"}, {"B", "2"}},
                     .ports = {8080, 9090},
                     .volumes = {{"/var/lib/data", "data"}},
                     .files = {},
                     .registry = std::nullopt,
                     .readiness_port = 8080};
  // The image comes before the version here, the other way round from the command text. Both are
  // strings, so swapping them would compile and only fail in the comparison.
  expected.databases["postgres"] = Database{"postgres", "postgres:15", "15", {{"_backup_retention", "5"}}};
  // The whole intent is compared, so a field that validation sets but this test does not list
  // makes it fail.
  EXPECT_EQ(*intent, expected);
}

// Applies one command alone to the installed appliance (or `base`) and returns the new Intent.
Intent accept(const std::string& command, Base base = Base::Installed) {
  // The command gets the id "r2", so the resulting revision is "r2" whichever base is used. Tests
  // that compare with the base therefore compare single members, not whole intents.
  auto result = run(base, envelope(single("r2", command)));
  EXPECT_TRUE(result.has_value()) << command << ": " << result.error().display();
  // A refused command has already been recorded as a failure; an empty Intent is returned so that
  // the missing value is not read.
  return result ? *result : Intent{};
}

TEST(ReleaseValidation, ServiceSpecEdges) {
  // Mode 0 becomes 420; 511 and exactly 1 MiB of content are accepted; one byte more is refused.
  CommandEnvelope env = envelope(single("r2", R"(update_service { app_path: "shop" service_name: "web"
      files { mount_path: "/etc/a" } files { mount_path: "/etc/b" mode: 511 uid: 7 gid: 8 } })"));
  // Index 1 is the second file, /etc/b. The content is set on the message because the text form
  // would need a megabyte written into the literal.
  env.mutable_update_service()->mutable_files(1)->set_content(std::string(kMaxInlineFileBytes, 'x'));
  auto intent = run(Base::Installed, env);
  ASSERT_TRUE(intent.has_value()) << intent.error().display();
  // /etc/a gives no mode, which arrives as 0. The stored 420 is decimal for octal 644, and 511 is
  // octal 777, the highest value accepted; the refusal table has 512.
  EXPECT_EQ(intent->app->files.at("/etc/a").mode, 420u);
  // After the content, the values are the mode, the user id and the group id. The two ids differ,
  // 7 and 8, so an exchange of them would be seen.
  EXPECT_EQ(intent->app->files.at("/etc/b"), (InlineFile{Bytes(kMaxInlineFileBytes, 'x'), 511, 7, 8}));
  // The same envelope is used again with its mode still at a valid 511, so the extra byte of
  // content is the one thing that can cause the refusal.
  env.mutable_update_service()->mutable_files(1)->set_content(std::string(kMaxInlineFileBytes + 1, 'x'));
  auto refused = run(Base::Installed, env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid inline file");

  // Empty lists and no health check keep what the service has; the credential is replaced only by one.
  const Intent before = installed();
  // On an update, 0 replicas means that no count was given and passes, as does 1; the table shows
  // 2 and -1 refused. The registry server comes without user name or password and so is not taken
  // as a credential.
  Intent kept = accept(R"(update_service { app_path: "shop" service_name: "web" replicas: 0
                          registry_server: "ignored.example" })");
  // Only the app is compared, because the revision has moved from "r1" to "r2".
  EXPECT_EQ(kept.app, before.app);
  // The ports and the probe change in one command. Ports reduced to 9090 with the probe left on
  // 8080 would be refused with "readiness port not declared", as the table shows.
  Intent changed = accept(R"(update_service { app_path: "shop" service_name: "web" image: "web:2" replicas: 1
                             registry_server: "r.example" registry_username: "u" registry_password: "p"
                             ports { container_port: 9090 protocol: 1 } ports { container_port: 9090 protocol: 1 }
                             health_check { http { port: 9090 } } })");
  EXPECT_EQ(changed.app->image, "web:2");
  // A list that is given replaces the stored one whole: {8080, 9090} becomes {9090, 9090}, not a
  // merge. A repeated port is kept as sent, unlike a repeated volume or file target, which is
  // refused.
  EXPECT_EQ(changed.app->ports, (std::vector<std::uint16_t>{9090, 9090}));
  EXPECT_EQ(changed.app->readiness_port, 9090);
  EXPECT_EQ(changed.app->registry, (Credential{"r.example", "u", "p"}));
  // The command named no volumes, so the service keeps the ones it had.
  EXPECT_EQ(changed.app->volumes, before.app->volumes);

  // Volumes and files are checked apart: one name on two paths, a volume and a file on one path, and
  // paths that only the container build refuses (a colon, a space) pass here.
  Intent mounts = accept(R"(update_service { app_path: "shop" service_name: "web"
      volumes { name: "data" mount_path: "/a" } volumes { name: "data" mount_path: "/b:c d" }
      files { mount_path: "/a" } })");
  // The key is the mount path, so the name "data" can appear twice. The other way round, two names
  // on one path, is refused as a duplicate target.
  EXPECT_EQ(mounts.app->volumes, (TextMap{{"/a", "data"}, {"/b:c d", "data"}}));
  EXPECT_TRUE(mounts.app->files.contains("/a"));
}

TEST(ReleaseValidation, CommandEffects) {
  // An empty value is legal and is stored as such; it is an empty name that is refused.
  Intent env = accept(
      R"(set_config { service_path: "shop/web" env { key: "A" value: "1" } env { key: "B" value: "" } })");
  EXPECT_EQ(env.app->env, (TextMap{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(env.revision, "r2");
  // Removing a name that is not set, even the empty one, is accepted and changes nothing. Removal
  // does not apply the name check that set_config makes.
  Intent unset = accept(R"(unset_config { service_path: "shop/web" keys: "NOT_THERE" keys: "" })");
  EXPECT_EQ(unset.app, installed().app);

  // Valkey is the optional third part of the appliance and may be added later, by a command of its
  // own. No version is given and none is demanded.
  Intent valkey = accept(
      R"(create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey" image: "valkey:7" })");
  EXPECT_TRUE(intent_has_valkey(valkey));
  EXPECT_FALSE(intent_has_valkey(installed()));

  // Removals are applied before settings. The stored map holds retention 5; unsetting region and
  // retention leaves it empty, and setting region and destination fills it with those two. In the
  // opposite order the region would be set and then lost. Repeating version "15" is allowed
  // because it equals the stored one.
  Intent settings = accept(R"(update_database { name: "postgres" appliance_name: "shop-1" version: "15"
      config_unset: "_backup_region" config_unset: "_backup_retention"
      config_set { key: "_backup_region" value: "eu-west-1" } config_set { key: "_backup_destination" value: "s3://b/p" } })");
  EXPECT_EQ(settings.databases.at("postgres").config,
            (TextMap{{"_backup_destination", "s3://b/p"}, {"_backup_region", "eu-west-1"}}));
  // A change of settings without an image is not a refresh.
  EXPECT_FALSE(settings.postgres_refresh);
  // An update that names neither an image nor a setting is accepted and leaves the databases as
  // they were.
  Intent same = accept(R"(update_database { name: "postgres" appliance_name: "shop-1" })");
  EXPECT_EQ(same.databases, installed().databases);

  Intent refresh =
      accept(R"(update_database { name: "postgres" appliance_name: "shop-1" image: "postgres:15.2" })");
  // Giving an image is what makes the update a refresh: it replaces the stored image and raises
  // the flag. Settings cannot be changed in the same command.
  EXPECT_TRUE(refresh.postgres_refresh);
  EXPECT_EQ(refresh.databases.at("postgres").image, "postgres:15.2");
  // The flag belongs to the release that set it.
  auto after = validate_release(kAppliance, &refresh,
                                envelope(single("r3", R"(unset_config { service_path: "shop/web" })")),
                                release_checks());
  // The next release starts from the refreshed intent, where the flag is set. Its unset_config
  // lists no keys, so nothing in the command itself touches the flag.
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->postgres_refresh);

  // The three credential steps form a chain: the intent returned by one is passed as the current
  // intent of the next, under the ids r2, r3 and r4.
  Intent creds = accept(
      R"(set_registry_credential { appliance_name: "shop-1" server: "r.example" username: "u" password: "p" })");
  auto replaced = validate_release(kAppliance, &creds, envelope(single("r3", R"(set_registry_credential {
      appliance_name: "shop-1" server: "r.example" username: "v" password: "q" })")),
                                   release_checks());
  ASSERT_TRUE(replaced.has_value());
  // Credentials are keyed by server, so a second one for r.example replaces the first: one entry
  // is left, with user "v" and password "q".
  EXPECT_EQ(replaced->registries,
            (std::map<std::string, Credential>{{"r.example", {"r.example", "v", "q"}}}));
  auto removed = validate_release(
      kAppliance, &*replaced,
      envelope(single("r4", R"(unset_registry_credential { appliance_name: "shop-1" server: "r.example" })")),
      release_checks());
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->registries.empty());
  // Removing a credential that is not there is accepted, in contrast to removing a domain or a
  // route, where a missing one is an error.
  EXPECT_TRUE(accept(R"(unset_registry_credential { appliance_name: "shop-1" server: "none.example" })")
                  .registries.empty());
}

TEST(ReleaseValidation, DomainsAndRoutes) {
  Intent added = accept(
      R"(add_domain { appliance_name: "shop-1" hostname: "shop.local" tls { mode: 3 } mdns_announce: true })");
  // The TLS settings are kept as encoded protobuf. A message with mode 3 is two bytes: 0x08, the
  // tag of field 1 as a varint, and then the value 0x03.
  EXPECT_EQ(added.domains.at("shop.local").tls, Bytes({0x08, 0x03}));
  // The announcement is accepted because the hostname ends in .local; the table has the refusal
  // for shop.example.
  EXPECT_TRUE(added.domains.at("shop.local").mdns);
  // A domain added without TLS settings stores empty bytes, not an encoded default.
  EXPECT_TRUE(accept(kAddDomain).domains.at("shop.example").tls.empty());

  // mdns_announce has no effect without set_mdns_announce. Were it applied, this update would be
  // refused, since shop.example is not a .local name. The TLS settings and the routes, which the
  // command does not mention, stay too.
  Intent kept =
      accept(R"(update_domain { appliance_name: "shop-1" hostname: "shop.example" mdns_announce: true })",
             Base::Domain);
  EXPECT_EQ(kept.domains, with_domain().domains);
  // Starts from the domain added above, with mode 3 and announcements on. With set_mdns_announce
  // present the false value is applied, and the TLS settings that are given replace the stored
  // bytes.
  auto updated =
      validate_release(kAppliance, &added, envelope(single("r3", R"(update_domain { appliance_name: "shop-1"
      hostname: "shop.local" tls { mode: 1 } mdns_announce: false set_mdns_announce: true })")),
                       release_checks());
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_FALSE(updated->domains.at("shop.local").mdns);
  EXPECT_EQ(updated->domains.at("shop.local").tls, Bytes({0x08, 0x01}));

  // The domain goes together with its routes; they need not be removed first.
  EXPECT_TRUE(accept(R"(remove_domain { appliance_name: "shop-1" hostname: "shop.example" })", Base::Domain)
                  .domains.empty());

  // The second route under a prefix replaces the first.
  const Intent base = with_domain();
  // Adds "/api" next to the "/" route that the base already has. The result serves as the current
  // intent for the next command.
  auto first =
      validate_release(kAppliance, &base, envelope(single("r2", R"(add_domain_route { appliance_name: "shop-1"
      hostname: "shop.example" http { path_prefix: "/api" service_path: "shop/web" target_port: 8080 tls_mode: 1 } })")),
                       release_checks());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // The same prefix with another port, 9090 in place of 8080, so the two routes can be told apart
  // in the stored bytes.
  auto second = validate_release(kAppliance, &*first,
                                 envelope(single("r3", R"(add_domain_route { appliance_name: "shop-1"
      hostname: "shop.example" http { path_prefix: "/api" service_path: "shop/web" target_port: 9090 tls_mode: 1 } })")),
                                 release_checks());
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // The expected bytes come from encoding an equal message with the encoder with_domain uses, so
  // the fields must match the command exactly, including the TLS mode.
  tolvane::v1::DomainHttpRoute route;
  route.set_path_prefix("/api");
  route.set_service_path("shop/web");
  route.set_target_port(9090);
  route.set_tls_mode(1);
  const std::string encoded = zor_proto::encode_domain_http_route(route);
  // Two routes, "/" and "/api". Three would mean that the second command had added a route instead
  // of replacing one.
  EXPECT_EQ(second->domains.at("shop.example").http.size(), 2u);
  EXPECT_EQ(second->domains.at("shop.example").http.at("/api"), Bytes(encoded.begin(), encoded.end()));

  Intent tcp = accept(R"(add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                         tcp { service_path: "shop/web" target_port: 8080 listen_port: 7001 tls_mode: 1 } })",
                      Base::Domain);
  // The key uses the target port 8080, not the listen port 7001.
  EXPECT_TRUE(tcp.domains.at("shop.example").tcp.contains("shop/web:8080"));

  // A prefix removes only the HTTP route, whatever else the command names.
  Intent http_gone =
      accept(R"(remove_domain_route { appliance_name: "shop-1" hostname: "shop.example" path_prefix: "/"
                               service_path: "shop/web" target_port: 9090 })",
             Base::Domain);
  // The command also names the service and port of the stored TCP route. Because a prefix is
  // present, these are ignored and the TCP route survives.
  EXPECT_TRUE(http_gone.domains.at("shop.example").http.empty());
  EXPECT_EQ(http_gone.domains.at("shop.example").tcp.size(), 1u);
  // Without a prefix the command addresses a TCP route, found by its exact service path and target
  // port; 9090 matches the stored key "shop/web:9090".
  Intent tcp_gone = accept(R"(remove_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                              service_path: "shop/web" target_port: 9090 })",
                           Base::Domain);
  EXPECT_TRUE(tcp_gone.domains.at("shop.example").tcp.empty());
  EXPECT_EQ(tcp_gone.domains.at("shop.example").http.size(), 1u);
}

// The rule for adopted appliances concerns the volumes that result, not whether a command mentions
// them. A new image, the same volume stated again and a new variable all pass, while the table
// shows a changed path or name being refused.
TEST(ReleaseValidation, AdoptedStorageStaysWhereItIs) {
  const Intent adopted = base_intent(Base::Adopted);
  for (
      const char* command :
      {R"(update_service { app_path: "shop" service_name: "web" image: "web:2" })",
       R"(update_service { app_path: "shop" service_name: "web" volumes { name: "data" mount_path: "/var/lib/data" } })",
       R"(set_config { service_path: "shop/web" env { key: "A" value: "1" } })"}) {
    auto result = validate_release(kAppliance, &adopted, envelope(single("r2", command)), release_checks());
    ASSERT_TRUE(result.has_value()) << command << ": " << result.error().display();
    // The mark has to carry over into the new intent, or the following release could move the
    // storage.
    EXPECT_TRUE(result->adoption.has_value());
  }
  // An adopted appliance without an app may not gain one.
  Intent bare = new_intent("shop-1");
  // An adopted intent with an app name and PostgreSQL but no service. Adding the service would
  // complete the required shape, which leaves the storage rule as the reason for the refusal.
  bare.adoption = std::vector<appliance::Container>{};
  bare.databases["postgres"] = Database{"postgres", "postgres:15", "15", {}};
  bare.app_name = "shop";
  auto added = validate_release(kAppliance, &bare,
                                envelope(single("r2", R"(add_service { app_path: "shop/web" image: "x"
      replicas: 1 ports { container_port: 80 protocol: 1 } health_check { http { port: 80 } } })")),
                                release_checks());
  ASSERT_FALSE(added.has_value());
  // The new service declares no volumes at all and is refused nevertheless: on an adopted
  // appliance, gaining an app counts as a storage change.
  EXPECT_EQ(added.error().message(), "adopted application storage changes require explicit migration");
}

// Calls the small text checks directly, for edge values that the command tables do not reach.
TEST(ReleaseValidation, ValueRules) {
  EXPECT_TRUE(is_normalized_absolute_path("/a"));
  // Dots are refused only as a whole segment. "b.c" and "..d" merely contain them and are ordinary
  // names.
  EXPECT_TRUE(is_normalized_absolute_path("/a/b.c/..d"));
  // The bad paths are the root itself, empty and relative text, a trailing or doubled slash, "."
  // and ".." as segments, and control characters: DEL, tab and U+009F, which takes two bytes in
  // UTF-8.
  for (std::string_view bad :
       {"/", "", "a", "/a/", "//a", "/a//b", "/.", "/a/..", "/a\x7f", "/a\tb", "/\xc2\x9f"})
    EXPECT_FALSE(is_normalized_absolute_path(bad)) << bad;
  // The longest identity allowed, made of underscores. The next line shows that a letter outside
  // ASCII is refused.
  EXPECT_TRUE(is_identity_text(std::string(128, '_')));
  EXPECT_FALSE(is_identity_text("caf\xc3\xa9"));
  // A port, a tag-like digest and several slashes are fine in an image reference.
  EXPECT_TRUE(check_image_reference("registry.example:5000/shop/web@sha256:abc").has_value());
  // The literal is split in two because a hexadecimal escape takes in as many hex digits as
  // follow: written together, the b would become part of \xa8.
  EXPECT_FALSE(check_image_reference("a\xe2\x80\xa8"
                                     "b")
                   .has_value());  // line separator
  EXPECT_TRUE(check_image_reference("a\xe2\x80\x8b"
                                    "b")
                  .has_value());  // zero-width space is not white space
  EXPECT_TRUE(is_safe_registry_server("registry.example:5000"));
  // Covers an empty name, a leading dash, white space and control characters. The no-break space
  // and U+0085 are there to show that the check looks beyond ASCII.
  for (std::string_view bad : {"", "-x", "a b",
                               "a\xc2\xa0"
                               "b",
                               "a\x01", "a\xc2\x85"})
    EXPECT_FALSE(is_safe_registry_server(bad)) << bad;
  // A server alone, or any server when no user name and password are given, is no credential.
  auto none = registry_credential_from("-anything", "", "");
  // The result has two layers. The outer one says that nothing was refused, although "-anything"
  // would be a bad server in a complete credential; the inner one, checked next, says that there
  // is no credential to store.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// ---- admission into a real store ----

struct Admission : ::testing::Test {
  // Members are destroyed in reverse order, so declaring the directory first lets the store close
  // its database file before the directory is removed.
  harness::TempDir dir;
  // The second argument is the limit on queued operations. 64 is far more than these tests admit;
  // the queue test opens the store again with 2.
  store::Store db = *store::open_store(dir.path() / "state.db", 64);
  ClusterKey key = make_key(1);

  // Fills the key with consecutive bytes beginning at the given one; the cast wraps past 255. Keys
  // started at 1 and at 9 differ in each byte, which makes them clearly unequal for the cipher
  // test.
  static ClusterKey make_key(std::uint8_t first) {
    std::vector<std::uint8_t> bytes(kClusterKeySize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(first + i);
    return *get_cluster_key(bytes);
  }

  // Admits an envelope with the store and key the fixture holds at that moment, so a test can
  // replace either between two calls. On success the value is the operation's number in the store,
  // which finish_operation takes.
  ReleaseResult<std::int64_t> admit(const CommandEnvelope& env, std::string_view correlation = "c1") {
    return apply_release(db, key, kAppliance, correlation, env, release_checks());
  }

  // The star takes the count out of the store's result; an operation counts until finish_operation
  // has been called for it.
  std::uint64_t unfinished() { return *store::count_unfinished_operations(db); }
};

TEST_F(Admission, RepeatIsTheSameOperationAndIsNotValidatedAgain) {
  auto first = admit(first_release(), "c1");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto stored = *store::operation_by_command(db, kAppliance, "r1");
  ASSERT_TRUE(stored.has_value());
  // The stored descriptor is the sealed intent, and opening it takes the key and appliance name it
  // was admitted with. Comparing it with installed() shows that admission stores exactly what
  // validation returned.
  auto opened = open_sealed_intent(key, kAppliance, stored->descriptor);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, installed());

  // A release behind the running one builds on its desired state.
  auto second = admit(
      envelope(single("r2", R"(set_config { service_path: "shop/web" env { key: "A" value: "1" } })")), "c2");
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // A different command id gives a different operation.
  EXPECT_NE(*second, *first);

  // Validated again against the latest intent, r1 would now be refused (the app exists).
  auto again = admit(first_release(), "c3");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The repeat is found by its command id and content and answered with the first operation's
  // number, although r2 has been admitted since.
  EXPECT_EQ(*again, *first);
  // The repeat came with a new correlation, c3, which is now linked to the old operation, so a
  // caller asking by either correlation finds the same one.
  EXPECT_EQ(*store::operation_of_correlation(db, kAppliance, "c3"), std::optional<std::int64_t>(*first));
  // r1 and r2; the repeat has added no third operation.
  EXPECT_EQ(unfinished(), 2u);
}

TEST_F(Admission, OtherContentUnderAKnownIdIsTheStoresConflict) {
  ASSERT_TRUE(admit(first_release()).has_value());
  // Valid on its own, but r1 is taken.
  auto changed = admit(envelope(single("r1", R"(set_config { service_path: "shop/web" })")), "c2");
  // The set_config would pass against the latest intent, so validation has no objection; the clash
  // is with what is stored under r1.
  ASSERT_FALSE(changed.has_value());
  // The kind tells a caller that the store refused, not the validator, whose refusals are of kind
  // Invalid.
  EXPECT_EQ(changed.error().kind(), ApplianceError::Kind::Store);
  EXPECT_EQ(changed.error().display(), "store: command id reused with conflicting payload");
  EXPECT_EQ(changed.error().debug(), "Store(Conflict)");
  // The refused attempt leaves no trace under its correlation, unlike an accepted repeat.
  EXPECT_EQ(*store::operation_of_correlation(db, kAppliance, "c2"), std::nullopt);
}

TEST_F(Admission, TwoEncodingsOfOneEnvelopeAdmitAsOne) {
  const CommandEnvelope env = first_release();
  std::string canonical = zor_proto::encode_command_envelope(env);
  // The same envelope with an unknown field before its id: other bytes, same content.
  std::string other = std::string("\xf8\x07\x05", 3) + canonical;
  // The three bytes in front are a varint field: f8 07 is the tag 1016, that is field 127 with
  // wire type 0, and 05 is its value. Decoding has to succeed in spite of it, or there would be no
  // second envelope to compare.
  auto decoded = zor_proto::decode_command_envelope(other);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  auto a = admit(env, "c1");
  auto b = admit(*decoded, "c2");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Had the received bytes been compared, the second call would have been a conflict under r1. The
  // equal numbers show that the extra field does not count as different content.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(unfinished(), 1u);
}

// Creating the app is valid as a step, but the resulting intent lacks PostgreSQL. The store is
// then asked in three ways, by count, correlation and command id, to show that the refusal came
// before anything was written. The id r1 therefore stays free for a corrected release.
TEST_F(Admission, RefusalsLeaveTheStoreUnchanged) {
  auto refused = admit(envelope(single("r1", kCreateApp)), "c1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "fixed appliance requires app and postgres, optionally valkey");
  EXPECT_EQ(unfinished(), 0u);
  EXPECT_EQ(*store::operation_of_correlation(db, kAppliance, "c1"), std::nullopt);
  EXPECT_EQ(*store::operation_by_command(db, kAppliance, "r1"), std::nullopt);
}

// The first release is admitted but not finished, so PostgreSQL exists in the desired state and
// not yet as an installed database. validate_release alone accepts this same refresh in
// CommandEffects; the extra condition belongs to apply_release, which can ask the store.
TEST_F(Admission, PostgresRefreshNeedsAnInstalledAppliance) {
  auto first = admit(first_release());
  ASSERT_TRUE(first.has_value());
  const auto refresh = envelope(single(
      "r2", R"(update_database { name: "postgres" appliance_name: "shop-1" image: "postgres:15.2" })"));
  auto early = admit(refresh, "c2");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "PostgreSQL refresh requires installed appliance");
  // Marks the first operation as finished with success, which is what makes the appliance count as
  // installed.
  ASSERT_TRUE(store::finish_operation(db, *first, true, store::bytes_of("{}")).has_value());
  // The same command id and correlation are used again and accepted, so the earlier refusal had
  // not reserved either of them.
  auto later = admit(refresh, "c2");
  ASSERT_TRUE(later.has_value()) << later.error().display();
}

TEST_F(Admission, LatestIntentThatDoesNotOpenStopsAdmission) {
  ASSERT_TRUE(admit(first_release()).has_value());
  // The stored intent was sealed with the key starting at 1. From here on admit() passes another
  // key, so the latest intent can no longer be opened.
  key = make_key(9);
  auto next = admit(envelope(single("r2", R"(set_config { service_path: "shop/web" })")), "c2");
  ASSERT_FALSE(next.has_value());
  // The command is valid in itself, but without the latest intent there is nothing to build on.
  // Admission stops with the cipher's error and does not treat the appliance as having no intent.
  EXPECT_EQ(next.error().kind(), ApplianceError::Kind::Cipher);
}

TEST_F(Admission, FullQueueRefusesNewOperationsButAnswersRepeats) {
  // Opens the same database file again with room for two operations and replaces the fixture's
  // store.
  db = *store::open_store(dir.path() / "state.db", 2);
  ASSERT_TRUE(admit(first_release()).has_value());
  ASSERT_TRUE(admit(envelope(single("r2", R"(set_config { service_path: "shop/web" })")), "c2").has_value());
  // r1 and r2 are both unfinished and fill the queue, so a third operation has no place.
  auto full = admit(envelope(single("r3", R"(set_config { service_path: "shop/web" })")), "c3");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().display(), "store: mutation queue is full");
  EXPECT_EQ(full.error().debug(), "Store(QueueFull)");
  // A repeat adds no operation, so it needs no room and is still answered with success, even under
  // the new correlation c4.
  EXPECT_TRUE(admit(first_release(), "c4").has_value());
}

}  // namespace
}  // namespace tolvane::agent
