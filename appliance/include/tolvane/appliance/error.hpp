#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tolvane/appliance/rollout.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::appliance {

// A lower error carried by value as its two texts, so this layer needs no type of the layer below (the
// store's errors are carried this way).
struct CarriedError {
  std::string display;
  std::string debug;

  friend bool operator==(const CarriedError&, const CarriedError&) = default;
};

// The error of the appliance layer: six kinds, each with a fixed display prefix.
class ApplianceError {
 public:
  enum class Kind : std::uint8_t { Invalid, Store, Json, Cipher, Transition, Host };

  // A refusal with one of the fixed messages of the raising code.
  [[nodiscard]] static ApplianceError invalid(std::string message);
  [[nodiscard]] static ApplianceError store(CarriedError error);
  [[nodiscard]] static ApplianceError json(tolvane::json::Error error);
  // A wrong key, a wrong appliance name and a corrupted sealed intent are told apart on purpose by nobody.
  [[nodiscard]] static ApplianceError cipher();
  [[nodiscard]] static ApplianceError transition(TransitionError error);
  // A failed effect on the host, with the path and the cause in the text.
  [[nodiscard]] static ApplianceError host(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // The message of `Invalid` or the text of `Host`; empty for the other kinds.
  [[nodiscard]] std::string_view message() const noexcept;
  [[nodiscard]] const CarriedError* store_error() const noexcept;
  [[nodiscard]] const tolvane::json::Error* json_error() const noexcept;
  [[nodiscard]] const TransitionError* transition_error() const noexcept;

  // "unsupported or invalid appliance command: …", "store: …", "serialization: …",
  // "intent key is missing or ciphertext is corrupt", "rollout state transition: …", "host effect failed: …"
  [[nodiscard]] std::string display() const;
  // The kind's name with the carried value's debug form in parentheses; "Cipher" alone.
  [[nodiscard]] std::string debug() const;

 private:
  struct InvalidValue {
    std::string message;
  };
  struct CipherValue {};
  struct HostValue {
    std::string text;
  };
  using Variant =
      std::variant<InvalidValue, CarriedError, tolvane::json::Error, CipherValue, TransitionError, HostValue>;

  explicit ApplianceError(Variant value) : value_(std::move(value)) {}

  Variant value_;
};

// The debug forms of the appliance errors quote their texts with the shared debug quoting.
using platform::debug_quoted;

}  // namespace tolvane::appliance
