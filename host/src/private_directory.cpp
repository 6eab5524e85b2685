#include <chrono>

#include <tolvane/host/private_directory.hpp>
#include <tolvane/platform/text.hpp>

#include "file_io.hpp"

namespace tolvane::host {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// The SID from `whoami /user /fo csv /nh`: one line of two quoted fields, the account and its SID.
std::optional<std::string> sid_of(const CommandOutput& output) {
  const std::u32string decoded = platform::decode_utf8_lossy(output.stdout_bytes);
  const std::string text = platform::encode_utf8(platform::trim_white_space(decoded));
  std::string_view field = text;
  if (auto comma = field.rfind(','); comma != std::string_view::npos) field.remove_prefix(comma + 1);
  while (!field.empty() && field.front() == '"')
    field.remove_prefix(1);
  while (!field.empty() && field.back() == '"')
    field.remove_suffix(1);
  if (field.size() < 4 || !output.success || !field.starts_with("S-1-")) return std::nullopt;
  for (char c : field)
    if (!((c >= '0' && c <= '9') || c == '-' || c == 'S')) return std::nullopt;
  return std::string(field);
}

}  // namespace

std::expected<void, HostError> restrict_private_directory(const CommandRunner& runner,
                                                          const std::filesystem::path& directory) {
  // Created owner-only, so that it is private from the start even before its access list is set.
  if (auto made = make_directories(directory, 0700, 0755); !made) return made;

  auto whoami = runner.run_command("whoami", {"/user", "/fo", "csv", "/nh"}, kDeadline);
  if (!whoami) return std::unexpected(std::move(whoami.error()));
  auto sid = sid_of(*whoami);
  if (!sid) return std::unexpected(invalid_input_error("cannot determine the agent account"));

  const std::string path = directory.string();
  if (!platform::valid_utf8(path)) return std::unexpected(invalid_input_error("non UTF-8 private directory"));

  // A leading '*' makes icacls read a SID rather than an account name.
  auto icacls = runner.run_command("icacls",
                                   {path, "/inheritance:r", "/grant:r", "*" + *sid + ":(OI)(CI)F",
                                    "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"},
                                   kDeadline);
  if (!icacls) return std::unexpected(std::move(icacls.error()));
  if (!icacls->success) return std::unexpected(HostError::other("cannot restrict private directory"));
  return {};
}

}  // namespace tolvane::host
