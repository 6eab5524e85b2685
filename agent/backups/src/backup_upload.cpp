/*
 * Copies one finished backup file to S3 by running `aws s3 cp`. The region, and the keys when the
 * target has both, go into temporary files, and the child's environment names those files, so no
 * key appears among the arguments or in the environment. Both files are locals of the upload and
 * must live until the command returns, because aws reads them while it runs. A staging step that
 * fails returns its error before aws is started.
 */
#include <optional>
#include <vector>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {

namespace fs = std::filesystem;
using appliance::ApplianceError;

namespace {

std::unexpected<ApplianceError> fail(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

// A new private file in the system's temporary directory, removed when the upload ends.
std::optional<platform::TemporaryFile> create_temporary_file() {
  std::error_code ec;
  const fs::path directory = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  auto file = platform::TemporaryFile::create(directory);
  if (!file) return std::nullopt;
  return std::move(*file);
}

bool is_plain_absolute_path(const fs::path& path) {
  const std::string text = path.string();
  if (!platform::valid_utf8(text) || !path.is_absolute()) return false;
  // Walks whole code points, not bytes, so a character of two bytes is judged as one value. The
  // UTF-8 check comes first because the decoded length drives the loop.
  for (std::size_t i = 0; i < text.size();) {
    const platform::DecodedCodePoint c = platform::decode_utf8_at(text, i);
    if (platform::is_control(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

}  // namespace

std::expected<void, ApplianceError> upload_backup_s3(const host::CommandRunner& runner,
                                                     const S3Target& target, const fs::path& staging,
                                                     std::string_view final_name,
                                                     std::chrono::nanoseconds deadline) {
  auto credentials = create_temporary_file();
  if (!credentials) return fail("cannot stage backup credentials");
  auto configuration = create_temporary_file();
  if (!configuration) return fail("cannot stage backup configuration");
  if (!configuration->write("[default]\nregion=" + target.region + "\n"))
    return fail("cannot stage backup configuration");
  const bool keys = target.access_key && target.secret_key;
  if (keys) {
    std::string text = "[default]\naws_access_key_id=" + *target.access_key +
                       "\naws_secret_access_key=" + *target.secret_key + "\n";
    // The result is held so that the wipe runs on failure as well as on success.
    const bool written = credentials->write(text).has_value();
    platform::wipe_string(text);
    if (!written) return fail("cannot stage backup credentials");
  }
  if ((keys && !is_plain_absolute_path(credentials->path())) ||
      !is_plain_absolute_path(configuration->path()) || !is_plain_absolute_path(staging))
    return fail("absolute backup path required");

  std::vector<std::string> args;
  if (target.endpoint) args.insert(args.end(), {"--endpoint-url", *target.endpoint});
  args.insert(args.end(), {"s3", "cp", staging.string(), target.destination + "/" + std::string(final_name),
                           "--only-show-errors"});
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, std::string>> set;
  if (keys) {
    // For aws, keys in the environment outrank the credentials file, so inherited ones must go or
    // they would replace the target's keys.
    remove = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"};
    set.emplace_back("AWS_SHARED_CREDENTIALS_FILE", credentials->path().string());
  }
  set.emplace_back("AWS_CONFIG_FILE", configuration->path().string());
  // The files hold only a [default] section; an inherited profile name would send aws to a section
  // that is not there.
  set.emplace_back("AWS_PROFILE", "default");
  set.emplace_back("AWS_DEFAULT_PROFILE", "default");
  return backup_program_outcome(runner.run_command_with_env("aws", args, set, remove, deadline));
}

}  // namespace tolvane::agent
