#pragma once
// The error of loading, checking and writing the configuration: one display text, and whether it is a
// plain refusal message (shown quoted on the command line) or a lower-level error shown as it is.

#include <string>
#include <utility>

#include <tolvane/appliance/error.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

struct ConfigError {
  enum class Kind {
    Io,         // reading the file or resolving its path: the operating system's error text
    Json,       // the JSON reader's message with its position
    Message,    // a fixed refusal sentence
    Appliance,  // an ApplianceError (memory budget, network settings): its display text
  };
  Kind kind = Kind::Message;
  std::string text;

  [[nodiscard]] const std::string& display() const { return text; }
  [[nodiscard]] static ConfigError message(std::string text) { return {Kind::Message, std::move(text)}; }
  [[nodiscard]] static ConfigError from(const ApplianceError& error) {
    return {Kind::Appliance, error.display()};
  }
};

}  // namespace tolvane::agent
