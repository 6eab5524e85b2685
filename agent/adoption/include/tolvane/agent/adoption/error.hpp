#pragma once
// The errors of an adoption: a kind for the caller's decisions and the text an operator reads.

#include <string>
#include <utility>

namespace tolvane::agent {

struct AdoptionError {
  enum class Kind {
    Rejected,  // a check of the adoption refused: the message is one of its fixed sentences
    Io,        // a file could not be read or written
    Json,      // a record or podman's output did not parse
    Host,      // an outside program could not be run, or failed
    Store,     // the state store
    Credential,
    Intent,
    Runtime,  // the Linux runtime of the adopted units
  };
  Kind kind = Kind::Rejected;
  std::string message;

  [[nodiscard]] const std::string& display() const { return message; }
  [[nodiscard]] static AdoptionError rejected(std::string message) {
    return {Kind::Rejected, std::move(message)};
  }
};

}  // namespace tolvane::agent
