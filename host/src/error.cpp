/*
 * Builds HostError values: ENOENT becomes NotFound so that callers can tell absence from other
 * system errors, and refused input carries error number 0.
 */
#include <cerrno>

#include <tolvane/host/error.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {

HostError HostError::from_errno(int error_number) {
  return HostError{error_number == ENOENT ? Kind::NotFound : Kind::Os, platform::os_error_text(error_number),
                   error_number};
}

HostError invalid_input_error(std::string_view message) {
  return HostError{HostError::Kind::InvalidInput, std::string(message), 0};
}

}  // namespace tolvane::host
