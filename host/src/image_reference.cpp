/*
 * Checks an image reference and puts the default registry in front when it names none. Without a
 * slash the reference also gets "library/"; with one, the first part counts as a registry only if
 * it has a dot or a colon or is "localhost". So "localhost/app" stays as it is, while "team/app"
 * gets the registry host.
 */
#include <tolvane/host/image_reference.hpp>

namespace tolvane::host {

std::expected<std::string, HostError> normalize_image_reference(std::string_view reference) {
  auto refuse = [] { return std::unexpected(invalid_input_error("invalid image reference")); };
  // A leading '-' could be taken for an option on a command line.
  if (reference.empty() || reference.front() == '-') return refuse();
  for (unsigned char c : reference) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
    if (!ok) return refuse();
  }
  std::string result;
  auto slash = reference.find('/');
  if (slash == std::string_view::npos) {
    result = std::string(kDefaultRegistry.host) + "/library/" + std::string(reference);
  } else {
    std::string_view first = reference.substr(0, slash);
    if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
        first == "localhost")
      result = std::string(reference);
    else
      result = std::string(kDefaultRegistry.host) + "/" + std::string(reference);
  }
  // Tested on the result so that an empty first part is caught too: "/app" has become the host
  // followed by "//app".
  if (result.find("//") != std::string::npos || result.back() == '/') return refuse();
  return result;
}

}  // namespace tolvane::host
