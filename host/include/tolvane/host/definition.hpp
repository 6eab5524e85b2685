#pragma once
// The stored definition of a managed container: how it is created, what must hold before it starts, and
// whether it belongs to the boot set. Containers carry the digest of the definition they were made from.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tolvane/host/error.hpp>

namespace tolvane::host {

// A precondition tested before a container starts: a host path that must be a directory, a wslc volume
// that must exist, or a host path that must be a file longer than zero bytes.
struct Check {
  enum class Kind { Directory, Volume, NonEmptyFile };
  // One alternative per kind, in the order of `Kind`.
  std::variant<std::filesystem::path, std::string, std::filesystem::path> value;

  [[nodiscard]] static Check directory(std::filesystem::path path) {
    return Check{std::variant<std::filesystem::path, std::string, std::filesystem::path>(
        std::in_place_index<0>, std::move(path))};
  }
  [[nodiscard]] static Check volume(std::string name) {
    return Check{std::variant<std::filesystem::path, std::string, std::filesystem::path>(
        std::in_place_index<1>, std::move(name))};
  }
  [[nodiscard]] static Check non_empty_file(std::filesystem::path path) {
    return Check{std::variant<std::filesystem::path, std::string, std::filesystem::path>(
        std::in_place_index<2>, std::move(path))};
  }
  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value.index()); }
  // The path or the volume name.
  [[nodiscard]] std::string text() const {
    return value.index() == 1 ? std::get<1>(value)
                              : (value.index() == 0 ? std::get<0>(value) : std::get<2>(value)).string();
  }
  friend bool operator==(const Check&, const Check&) = default;
};

struct Definition {
  std::string name;
  std::string image;
  std::vector<std::string> options;  // create options between the verb and the definition label
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> env_secrets;  // variable name to secret name
  std::vector<std::string> command;
  std::vector<Check> checks;
  bool boot = false;
  friend bool operator==(const Definition&, const Definition&) = default;
};

// Reads a stored definition: all eight keys required, null refused, unknown keys skipped; also the array
// form. The error carries the JSON reader's message with its position.
[[nodiscard]] std::expected<Definition, HostError> deserialize_definition(std::string_view text);
// The stored form (pretty, two-space indentation, no final line break).
[[nodiscard]] std::expected<std::string, HostError> serialize_definition(const Definition& definition);
// The compact form, the input of the digest.
[[nodiscard]] std::expected<std::string, HostError> serialize_definition_compact(
    const Definition& definition);
// SHA-256 of the compact form in 64 lower-case hexadecimal digits.
[[nodiscard]] std::expected<std::string, HostError> definition_digest(const Definition& definition);

// The environment file lines handed to the create command: a value with NUL, LF or CR is refused.
[[nodiscard]] std::expected<void, HostError> check_env_value(std::string_view value);

}  // namespace tolvane::host
