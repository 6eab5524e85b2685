/*
 * Builds the appliance's error, a variant with one alternative per kind, and renders it as text.
 * The factories each wrap one alternative, and the typed accessors return null when another is
 * held. display and debug switch on kind() and then read with std::get, which throws on a
 * mismatch, so kind() and the variant's alternatives must stay in step.
 */
#include <fmt/format.h>

#include <tolvane/appliance/error.hpp>

namespace tolvane::appliance {
namespace {

// The debug form of a JSON error: its message and, when it was read from text, its position.
std::string json_debug(const tolvane::json::Error& error) {
  if (!error.has_position()) return fmt::format("Error({})", debug_quoted(error.message));
  return fmt::format("Error({}, line: {}, column: {})", debug_quoted(error.message), error.line,
                     error.column);
}

}  // namespace

ApplianceError ApplianceError::invalid(std::string message) {
  return ApplianceError(InvalidValue{std::move(message)});
}
ApplianceError ApplianceError::store(CarriedError error) {
  return ApplianceError(std::move(error));
}
ApplianceError ApplianceError::json(tolvane::json::Error error) {
  return ApplianceError(std::move(error));
}
ApplianceError ApplianceError::cipher() {
  return ApplianceError(CipherValue{});
}
ApplianceError ApplianceError::transition(TransitionError error) {
  return ApplianceError(error);
}
ApplianceError ApplianceError::host(std::string text) {
  return ApplianceError(HostValue{std::move(text)});
}

// The view points into this error and lasts only as long as it does. Only the Invalid and Host
// kinds have such a text; the others give an empty view.
std::string_view ApplianceError::message() const noexcept {
  if (const auto* v = std::get_if<InvalidValue>(&value_)) return v->message;
  if (const auto* v = std::get_if<HostValue>(&value_)) return v->text;
  return {};
}

// The pointer refers to storage inside this error, so the caller must neither free it nor keep it
// longer than the error.
const CarriedError* ApplianceError::store_error() const noexcept {
  return std::get_if<CarriedError>(&value_);
}
const tolvane::json::Error* ApplianceError::json_error() const noexcept {
  return std::get_if<tolvane::json::Error>(&value_);
}
const TransitionError* ApplianceError::transition_error() const noexcept {
  return std::get_if<TransitionError>(&value_);
}

std::string ApplianceError::display() const {
  // Leaving out a default label lets compiler warnings point at a kind added without a text.
  switch (kind()) {
    case Kind::Invalid:
      return "unsupported or invalid appliance command: " + std::get<InvalidValue>(value_).message;
    case Kind::Store:
      return "store: " + std::get<CarriedError>(value_).display;
    case Kind::Json:
      return "serialization: " + std::get<tolvane::json::Error>(value_).display();
    case Kind::Cipher:
      // The kind carries no data, so one sentence has to cover both causes.
      return "intent key is missing or ciphertext is corrupt";
    case Kind::Transition:
      return "rollout state transition: " + std::get<TransitionError>(value_).display();
    case Kind::Host:
      return "host effect failed: " + std::get<HostValue>(value_).text;
  }
  return {};
}

// Plain messages are quoted here, while the store and transition errors supply debug text that
// goes in unchanged.
std::string ApplianceError::debug() const {
  switch (kind()) {
    case Kind::Invalid:
      return "Invalid(" + debug_quoted(std::get<InvalidValue>(value_).message) + ")";
    case Kind::Store:
      return "Store(" + std::get<CarriedError>(value_).debug + ")";
    case Kind::Json:
      return "Json(" + json_debug(std::get<tolvane::json::Error>(value_)) + ")";
    case Kind::Cipher:
      return "Cipher";
    case Kind::Transition:
      return "Transition(" + std::get<TransitionError>(value_).debug() + ")";
    case Kind::Host:
      return "Host(" + debug_quoted(std::get<HostValue>(value_).text) + ")";
  }
  return {};
}

}  // namespace tolvane::appliance
