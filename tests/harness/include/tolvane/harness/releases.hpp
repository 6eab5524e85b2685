#pragma once
// The releases tests submit for the appliance "shop-1", in protobuf text form, built from one set of
// commands so that every test speaks of the same app.

#include <string>
#include <string_view>

namespace tolvane::harness {

// The commands of the smallest release the appliance takes: the app "shop" with its service "web" at
// `image`, ready on port 8080 (at `readiness_path` when one is given), and PostgreSQL 15, with
// `postgres_config` (its `config { ... }` entries) inside its command.
inline std::string base_release_commands(std::string_view image = "registry.example/shop/web:1",
                                         std::string_view readiness_path = "",
                                         std::string_view postgres_config = "") {
  const std::string path =
      readiness_path.empty() ? std::string() : " path: \"" + std::string(readiness_path) + "\"";
  return R"(  commands { create_app { appliance_name: "shop-1" app_name: "shop" } }
  commands { add_service { app_path: "shop/web" image: ")" +
         std::string(image) + R"(" replicas: 1
                           ports { container_port: 8080 protocol: 1 } health_check { http { port: 8080)" +
         path + R"( } } } }
  commands { create_database { name: "postgres" appliance_name: "shop-1" engine: "postgres" version: "15"
                               image: "postgres:15" )" +
         std::string(postgres_config) + "} }\n";
}

// `submit_release { ... }` of the appliance with `commands`.
inline std::string submit_release_text(std::string_view commands) {
  return "submit_release {\n  appliance_name: \"shop-1\"\n" + std::string(commands) + "}\n";
}

// The release `id`: what an admission file holds.
inline std::string release_text(std::string_view id, std::string_view commands) {
  return "id: \"" + std::string(id) + "\"\n" + submit_release_text(commands);
}

// The release `id` as the command of a downstream message.
inline std::string release_command_text(std::string_view id, std::string_view commands) {
  return "command { " + release_text(id, commands) + "}";
}

}  // namespace tolvane::harness
