#pragma once
// The module's three kinds of error, made one way in every source.

#include <filesystem>
#include <string>
#include <string_view>

#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent::upgrade_errors {

// A fixed refusal sentence.
inline UpgradeError message(std::string_view text) {
  return UpgradeError{UpgradeError::Kind::Message, std::string(text)};
}

// The operating system's or a runner's text.
inline UpgradeError io(std::string text) {
  return UpgradeError{UpgradeError::Kind::Io, std::move(text)};
}

// An operating-system error on a file, named with the file.
inline UpgradeError os_error(int error_number, const std::filesystem::path& file) {
  return io(platform::os_error_text(error_number) + ": " + file.string());
}

}  // namespace tolvane::agent::upgrade_errors
