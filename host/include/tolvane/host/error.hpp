#pragma once
// Errors of the host layer: a kind and a fixed message, in the manner of operating-system I/O errors.

#include <string>
#include <string_view>

namespace tolvane::host {

struct HostError {
  enum class Kind {
    NotFound,      // the operating system reported that something does not exist
    InvalidInput,  // a validation refused its input; the message is a fixed sentence
    TimedOut,      // an outside program passed its deadline
    Other,         // a failed outside command or another failure with a fixed text
    Os,            // any other operating-system error; `error_number` holds errno
  };
  Kind kind = Kind::Other;
  std::string message;
  int error_number = 0;

  [[nodiscard]] const std::string& display() const { return message; }
  [[nodiscard]] static HostError from_errno(int error_number);
  [[nodiscard]] static HostError other(std::string message) { return {Kind::Other, std::move(message), 0}; }
};

// Every validation of the host code reports through this.
[[nodiscard]] HostError invalid_input_error(std::string_view message);

}  // namespace tolvane::host
