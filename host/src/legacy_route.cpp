/*
 * Renders a JSON routing configuration that sends requests for one host to the slot's name and
 * port, through a middleware that puts the slot name into a response header. The port and host are
 * checked before anything is built.
 */
#include <fmt/format.h>

#include <tolvane/host/legacy_route.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::host {

std::expected<std::string, HostError> render_legacy_route_file(appliance::Slot slot, std::uint16_t port,
                                                               std::string_view host) {
  bool valid = port != 0 && !host.empty();
  // The permitted characters leave out the backquote that delimits the host in the rule below, so
  // a host such as "a`b" is refused and cannot end the rule early.
  for (unsigned char c : host)
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.');
  if (!valid) return std::unexpected(invalid_input_error("invalid route"));
  const std::string slot_text(appliance::slot_name(slot));

  json::Value file;
  file["http"]["middlewares"]["identity"]["headers"]["customResponseHeaders"]["X-Tolvane-Slot"] = slot_text;
  auto& router = file["http"]["routers"]["app"];
  router["middlewares"] = json::Value(json::Array{json::Value("identity")});
  router["rule"] = fmt::format("Host(`{}`)", host);
  router["service"] = "app";
  json::Value server;
  server["url"] = fmt::format("http://{}:{}", slot_text, port);
  file["http"]["services"]["app"]["loadBalancer"]["servers"] = json::Value(json::Array{std::move(server)});
  return json::write_json_value(file);
}

}  // namespace tolvane::host
