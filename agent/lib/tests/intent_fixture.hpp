/*
 * Supplies a richly filled Intent together with the exact JSON text expected for it, for tests
 * that write, read or compare intents. The two are kept by hand, so a change to a value or to the
 * field order in one has to be made in the other.
 */
#pragma once

#include <string>

#include <tolvane/agent/lib/intent.hpp>

namespace tolvane::agent::testing {

// The expected JSON spells these 64 characters out instead of using the constant, so the two must
// be changed together.
inline const std::string kDigest(64, 'c');

// An Intent that uses every field, with maps whose keys arrive out of byte order.
inline Intent full_intent() {
  // new_intent() sets the appliance name and leaves the rest at defaults, which the lines below
  // replace.
  Intent intent = new_intent("shop-1");
  // The mounts and the command must keep the order given here, whereas env is a map: B is put in
  // before A, and the JSON lists A first.
  intent.adoption = std::vector<appliance::Container>{appliance::Container{
      .generated_resolv_conf = std::nullopt,
      .role = "app",
      .name = "legacy-app",
      .image = "reg/app@sha256:" + kDigest,
      .mounts = {{"volume", "appdata", "/data", false}, {"bind", "/srv/cfg", "/etc/cfg", true}},
      .env = {{"B", "2"}, {"A", "1"}},
      .command = {"run", "--port=80"},
      .user = ""}};
  intent.postgres_refresh = true;
  intent.revision = "cmd-42";
  intent.app_name = "shop";
  // The ports stand in descending order to show that lists are written as given and not sorted.
  // The env keys sort by byte value: / is 0x2F, B is 0x42 and b is 0x62. The file's initialiser
  // takes content, mode, uid and gid by position, and 420 is the decimal form of octal 0644.
  intent.app = App{.name = "web",
                   .image = "registry.example/shop/web:1",
                   .env = {{"b", "x"}, {"B", "y"}, {"/x", "z"}},
                   .ports = {9090, 8080},
                   .volumes = {{"/var/lib/data", "data"}},
                   .files = {{"/etc/app.conf", InlineFile{{1, 2, 255}, 420, 1000, 1001}}},
                   .registry = std::nullopt,
                   .readiness_port = 8080};
  intent.databases["postgres"] =
      Database{"postgres", "postgres@sha256:" + kDigest, "15", {{"_backup_schedule", "0 3 * * *"}}};
  intent.databases["valkey"] = Database{"valkey", "valkey@sha256:" + kDigest, "7", {}};
  // The password contains a double quote and ends in a backslash, so the writer has to escape
  // both.
  intent.registries["registry.example"] = Credential{"registry.example", "bot", "s3cr\"t\\"};
  // Here /api is added before /, but / comes first in the JSON because a key that is a prefix of
  // another sorts ahead of it. The empty tls list is written as [] and not as null.
  intent.domains["shop.example"] = Domain{
      .tls = {}, .mdns = true, .http = {{"/api", {8, 1}}, {"/", {10, 0}}}, .tcp = {{"shop/web:5432", {}}}};
  return intent;
}

// The compact text of full_intent(), byte for byte.
inline constexpr std::string_view kFullIntentJson =
    R"json({"adoption":[{"generated_resolv_conf":null,"role":"app","name":"legacy-app","image":"reg/app@sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","mounts":[{"kind":"volume","source":"appdata","target":"/data","read_only":false},{"kind":"bind","source":"/srv/cfg","target":"/etc/cfg","read_only":true}],"env":{"A":"1","B":"2"},"command":["run","--port=80"],"user":""}],)json"
    R"json("postgres_refresh":true,"appliance":"shop-1","revision":"cmd-42","app_name":"shop",)json"
    R"json("app":{"name":"web","image":"registry.example/shop/web:1","env":{"/x":"z","B":"y","b":"x"},"ports":[9090,8080],"volumes":{"/var/lib/data":"data"},"files":{"/etc/app.conf":{"content":[1,2,255],"mode":420,"uid":1000,"gid":1001}},"registry":null,"readiness_port":8080},)json"
    R"json("databases":{"postgres":{"engine":"postgres","image":"postgres@sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","version":"15","config":{"_backup_schedule":"0 3 * * *"}},"valkey":{"engine":"valkey","image":"valkey@sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","version":"7","config":{}}},)json"
    R"json("registries":{"registry.example":{"server":"registry.example","username":"bot","password":"s3cr\"t\\"}},)json"
    R"json("domains":{"shop.example":{"tls":[],"mdns":true,"http":{"/":[10,0],"/api":[8,1]},"tcp":{"shop/web:5432":[]}}}})json";

}  // namespace tolvane::agent::testing
