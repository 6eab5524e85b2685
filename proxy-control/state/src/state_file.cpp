#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy-control/state/state_file.hpp>

namespace tolvane::proxy_control {

namespace {

// The operating-system error with the path concerned in its text.
IoError path_error(int error_number, const std::filesystem::path& path) {
  IoError error = os_io_error(error_number);
  error.message = fmt::format("{}: {}", platform::os_error_text(error_number), path.string());
  return error;
}

// The state file's error of a durable-file step: the temporary file's create and write and the
// directory's flush name their path; the file's flush and the rename give the bare error.
IoError from_file_error(const platform::FileError& error) {
  using Step = platform::FileError::Step;
  switch (error.step) {
    case Step::Sync:
    case Step::Rename:
      return os_io_error(error.os_error);
    case Step::Write:
      if (error.os_error == 0) return IoError{IoError::Kind::WriteZero, "failed to write whole buffer", 0};
      return path_error(error.os_error, error.path);
    case Step::TooLarge:
      return proxy_io_error(IoError::Kind::InvalidData, messages::kStateTooLarge);
    default:
      return path_error(error.os_error, error.path);
  }
}

}  // namespace

std::expected<std::string, IoError> random_temporary_suffix() {
  auto suffix = platform::random_temporary_suffix();
  if (!suffix) return std::unexpected(os_io_error(suffix.error()));
  return std::move(*suffix);
}

std::expected<void, IoError> write_controller_state(const std::filesystem::path& path, const State& state,
                                                    const TemporaryNameSource& names) {
  const std::string text = state_to_json(state);
  if (text.size() > kStateFileLimit)
    return std::unexpected(proxy_io_error(IoError::Kind::InvalidData, messages::kStateTooLarge));
  if (path.empty() || !path.has_filename())
    return std::unexpected(proxy_io_error(IoError::Kind::InvalidInput, messages::kStateDirectoryMissing));
  // The name source's own error is the write's, as it was drawn.
  std::optional<IoError> name_error;
  platform::WriteOptions options;
  options.names = [&]() -> std::expected<std::string, int> {
    auto suffix = names();
    if (suffix) return std::move(*suffix);
    name_error = std::move(suffix.error());
    return std::unexpected(name_error->os_error);
  };
  // The directory's flush is part of the write: without it a crash could bring the old file back after a
  // worker had been given the new snapshot.
  if (auto written = platform::write_file_atomic(path, text, options); !written) {
    if (written.error().step == platform::FileError::Step::Name && name_error)
      return std::unexpected(std::move(*name_error));
    return std::unexpected(from_file_error(written.error()));
  }
  return {};
}

std::expected<State, IoError> load_controller_state(const std::filesystem::path& path) {
  if (auto checked = reject_symlink_in_proxy_state(path); !checked) return std::unexpected(checked.error());
  auto content = platform::read_file_limited(path, kStateFileLimit, {.follow_links = false});
  if (!content) {
    if (content.error().step == platform::FileError::Step::Open && content.error().os_error == ENOENT)
      return State{};
    return std::unexpected(from_file_error(content.error()));
  }
  auto state = state_from_json(*content);
  if (!state) return std::unexpected(json_io_error(state.error()));
  return std::move(*state);
}

}  // namespace tolvane::proxy_control
