// Reading the container program's inspect output.

#include <tolvane/host/inspect.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::host {

// Gives no binding unless both members are present as strings and the port text parses; the caller
// then drops this one binding and keeps the others.
std::optional<PortBinding> parse_port_binding(const json::Value& value) {
  const json::Value* ip = value.find("HostIp");
  const json::Value* port = value.find("HostPort");
  if (ip == nullptr || port == nullptr || ip->as_string() == nullptr || port->as_string() == nullptr)
    return std::nullopt;
  auto number = parse_port_text(*port->as_string());
  if (!number) return std::nullopt;
  return PortBinding{*ip->as_string(), *number};
}

std::expected<ContainerInspect, HostError> parse_container_inspect(std::string_view output,
                                                                   std::string_view network) {
  auto parsed = json::parse(output);
  if (!parsed) return std::unexpected(HostError::other(parsed.error().display()));
  // Output that parses but is not an array, or is an empty one, leaves the record on this null
  // value and is not reported as an error; only a failed parse is.
  static const json::Value kNullRecord;
  const json::Value* record = &kNullRecord;
  // Only the first element is read. The pointer refers into `parsed`, which must therefore live
  // until the last lookup.
  if (const json::Array* array = parsed->as_array(); array != nullptr && !array->empty())
    record = &array->front();

  // Passes a null pointer through, so lookups can be chained without a check at each level.
  auto member = [](const json::Value* value, std::string_view key) -> const json::Value* {
    return value == nullptr ? nullptr : value->find(key);
  };
  auto text = [](const json::Value* value) -> std::optional<std::string> {
    if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
    return *value->as_string();
  };

  ContainerInspect inspect;
  inspect.id = text(member(record, "Id"));
  const json::Value* config = member(record, "Config");
  inspect.image = text(member(config, "Image"));
  inspect.ip_address =
      text(member(member(member(member(record, "NetworkSettings"), "Networks"), network), "IPAddress"));
  if (const json::Value* labels = member(config, "Labels");
      labels != nullptr && labels->as_object() != nullptr) {
    for (const auto& [key, value] : *labels->as_object())
      if (value.as_string() != nullptr) inspect.labels[key] = *value.as_string();
  }
  const json::Value* ports = member(member(record, "NetworkSettings"), "Ports");
  // The top-level "Ports" is used only when the nested one is absent or not an object; the two are
  // never merged.
  if (ports == nullptr || ports->as_object() == nullptr) ports = member(record, "Ports");
  if (ports != nullptr && ports->as_object() != nullptr) {
    for (const auto& [key, value] : *ports->as_object()) {
      if (!key.ends_with("/tcp")) continue;
      // The suffix is four characters long: "8080/tcp" has eight, so the first four, "8080",
      // remain.
      std::string_view port_text = std::string_view(key).substr(0, key.size() - 4);
      if (port_text == "+" || port_text == "-") continue;
      auto port = parse_port_text(port_text);
      if (!port || value.as_array() == nullptr) continue;
      std::vector<PortBinding> bindings;
      for (const auto& element : *value.as_array())
        if (auto binding = parse_port_binding(element)) bindings.push_back(std::move(*binding));
      // A port without a usable binding gets no entry, so a port stored here has at least one.
      if (bindings.empty()) continue;
      inspect.ports[*port] = std::move(bindings);
    }
  }
  // A missing member leaves the field at its initial value, while one that is not a boolean sets
  // it to false.
  if (const json::Value* running = member(member(record, "State"), "Running"))
    inspect.running = running->as_bool().value_or(false);
  return inspect;
}

}  // namespace tolvane::host
