#pragma once
// PLACEHOLDER for the appliance layer's error until appliance/ provides `ApplianceError`: only the two
// kinds the configuration raises, with their display prefixes. Replace every use with the appliance/ type
// when it lands.

#include <string>
#include <utility>

namespace tolvane::agent {

struct ApplianceError {
  enum class Kind { invalid, host };
  Kind kind = Kind::invalid;
  std::string message;

  [[nodiscard]] static ApplianceError invalid(std::string message) {
    return {Kind::invalid, std::move(message)};
  }
  [[nodiscard]] static ApplianceError host(std::string message) { return {Kind::host, std::move(message)}; }
  [[nodiscard]] std::string display() const {
    return (kind == Kind::invalid ? "unsupported or invalid appliance command: " : "host effect failed: ") +
           message;
  }
  bool operator==(const ApplianceError&) const = default;
};

}  // namespace tolvane::agent
