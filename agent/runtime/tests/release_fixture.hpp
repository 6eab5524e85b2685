#pragma once
// The releases of the runtime's tests and the image catalogue of their simulated host: what a test and the
// programs it runs build alike.

#include <cstdint>
#include <string>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "tolvane/v1/domain.pb.h"

namespace tolvane::agent::testing {

// The host memory the configuration's budget is computed from wherever the tests load a configuration: fixed,
// so a test and the programs it runs compute the same limits.
inline constexpr std::int64_t kHostMemoryBytes = std::int64_t{16} << 30;

inline std::string digest_of(char c) {
  return std::string(64, c);
}

// Secrets of the fixtures; no file of the simulated host may hold them in the clear outside the secret
// files.
inline const std::string kRegistryPassword = "pw-Reg-Secret-1";
inline const std::string kPostgresPassword = "pg/Pass@word~1";
inline const std::string kEnvSecret = "tok-Env-Secret-2";
inline const std::string kFileSecret = "file-Content-Secret-3";

// Tags, repository digests written unqualified (the agent normalises them), a registry that needs a login.
inline std::string catalogue_json() {
  return R"({
  "registries": {"registry.test": {"username": "robot", "password": ")" +
         kRegistryPassword + R"("}},
  "images": {
    "registry.test/acme/app:1": {"kind": "app", "behaviour": "ready", "digest": "sha256:)" +
         digest_of('a') + R"(",
      "repo_digests": ["registry.test/acme/app@sha256:)" +
         digest_of('a') + R"("]},
    "docker.io/library/postgres:15": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.14",
      "digest": "sha256:)" +
         digest_of('b') + R"(", "repo_digests": ["postgres@sha256:)" + digest_of('b') + R"("]},
    "docker.io/library/postgres:15.1": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.15",
      "digest": "sha256:)" +
         digest_of('c') + R"(", "repo_digests": ["library/postgres@sha256:)" + digest_of('c') + R"("]},
    "docker.io/valkey/valkey:8": {"kind": "valkey", "digest": "sha256:)" +
         digest_of('d') + R"(",
      "repo_digests": ["valkey/valkey@sha256:)" +
         digest_of('d') + R"("]},
    "localhost:5000/acme/tool:2": {"kind": "app", "digest": "sha256:)" +
         digest_of('e') + R"(",
      "repo_digests": ["localhost:5000/acme/other@sha256:)" +
         digest_of('f') + R"(",
                       "localhost:5000/acme/tool@sha256:)" +
         digest_of('e') + R"("]},
    "docker.io/acme/nodigest:1": {"kind": "app", "repo_digests": ["ghcr.io/acme/nodigest@sha256:)" +
         digest_of('9') + R"("]}
  }
})";
}

// An encoded HTTP route of the app "shop/web" on port 8080, plain (the domain's TLS is the legacy
// "disabled" mode), on its default listen port unless one is given.
inline Bytes http_route(std::string prefix, int listen = 0) {
  v1::DomainHttpRoute route;
  route.set_path_prefix(std::move(prefix));
  route.set_service_path("shop/web");
  route.set_target_port(8080);
  route.set_listen_port(listen);
  route.set_tls_mode(1);
  const std::string encoded = zor_proto::encode_domain_http_route(route);
  return Bytes(encoded.begin(), encoded.end());
}

inline Bytes disabled_tls() {
  v1::DomainTlsConfig tls;
  tls.set_mode(3);
  const std::string encoded = zor_proto::encode_domain_tls_config(tls);
  return Bytes(encoded.begin(), encoded.end());
}

// A release with an app (environment, a file, a registry that needs a login), PostgreSQL and Valkey, and
// routes on ports 80 and 8081.
inline Intent release_intent() {
  Intent intent = new_intent("shop-1");
  intent.revision = "rel-1";
  intent.app_name = "shop";
  intent.app = App{.name = "web",
                   .image = "registry.test/acme/app:1",
                   .env = {{"API_TOKEN", kEnvSecret}, {"GREETING", "hello"}},
                   .ports = {8080, 9000},
                   .volumes = {{"/var/lib/shop", "shopdata"}},
                   .files = {{"/etc/shop/key.pem",
                              InlineFile{Bytes(kFileSecret.begin(), kFileSecret.end()), 0400, 1000, 1001}}},
                   .registry = std::nullopt,
                   .readiness_port = 8080};
  intent.databases["postgres"] =
      Database{"postgres", "postgres:15", "15", {{"_backup_schedule", "0 3 * * *"}}};
  intent.databases["valkey"] = Database{"valkey", "valkey/valkey:8", "8", {}};
  intent.registries["registry.test"] = Credential{"registry.test", "robot", kRegistryPassword};
  intent.domains["shop.example"] =
      Domain{.tls = disabled_tls(), .http = {{"a", http_route("/")}, {"b", http_route("/admin", 8081)}}};
  return intent;
}

// The fixture's release, pinned to the images the catalogue holds, with its one route "/" of shop.example on
// `public_port`; `revision` names the release, `with_valkey` keeps or drops its Valkey.
inline Intent routed_release(std::uint16_t public_port, std::string revision, bool with_valkey) {
  Intent intent = release_intent();
  intent.revision = std::move(revision);
  intent.app->image = "registry.test/acme/app@sha256:" + digest_of('a');
  intent.databases["postgres"].image = "docker.io/library/postgres@sha256:" + digest_of('b');
  intent.databases["valkey"].image = "docker.io/valkey/valkey@sha256:" + digest_of('d');
  if (!with_valkey) intent.databases.erase("valkey");
  intent.domains["shop.example"].http = {{"a", http_route("/", public_port)}};
  return intent;
}

}  // namespace tolvane::agent::testing
