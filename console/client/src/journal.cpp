/*
 * Keeps one operator request as a small JSON object and reads it back for a retry. The path is
 * chosen from the environment; before the file is opened or written, the console's own folders
 * below the base are checked for links, foreign owners and write access by others. A write never
 * replaces an existing file, so the old journal has to be removed before the next request can be
 * stored. A read ends in one of three ways: an error, no pending request, or a request saved for
 * the same endpoint.
 */
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/console/client/journal.hpp>
#include <tolvane/console/client/submit.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::console {
namespace {

namespace fs = std::filesystem;

JournalError error(std::string message) {
  return JournalError{std::move(message)};
}

std::string with_os_error(int errnum) {
  return platform::os_error_text(errnum);
}

// A folder or file of the journal that another account could have made or could change would let it
// plant a request that a retry sends with the operator's rights.
std::expected<void, JournalError> check_private(const fs::path& path, bool directory) {
  // lstat looks at the entry itself; stat would follow a link and judge its target, and the link
  // test below would never match.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(error(with_os_error(errno) + ": " + path.string()));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(
        error("Refusing request journal path " + path.string() + ": it is a symbolic link"));
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return std::unexpected(error("Refusing request journal path " + path.string() + ": not a " +
                                 (directory ? "directory" : "regular file")));
  if (st.st_uid != ::geteuid())
    return std::unexpected(
        error("Refusing request journal path " + path.string() + ": it is not owned by the console user"));
  // 022 covers the write bits of group and others: 0755 & 022 is 0 and passes, while 0775 & 022 is
  // 020 and is refused. Read access by others is not checked.
  if ((st.st_mode & 022) != 0)
    return std::unexpected(
        error("Refusing request journal path " + path.string() + ": it is writable by group or others"));
  return {};
}

// The folders from below `base` down to the journal's own, in order.
std::vector<fs::path> own_directories(const JournalPath& path) {
  std::vector<fs::path> out;
  const fs::path parent = path.file.parent_path();
  const fs::path relative = parent.lexically_relative(path.base);
  // A parent that does not lie below the base gives an empty path or one starting with "..", and
  // then only the parent itself counts as the console's. Otherwise base /home/op with parent
  // /home/op/.local/state/tolvane yields three folders: .local, .local/state and
  // .local/state/tolvane.
  if (relative.empty() || *relative.begin() == "..") {
    out.push_back(parent);
    return out;
  }
  fs::path at = path.base;
  for (const auto& part : relative) {
    if (part == ".") continue;
    at /= part;
    out.push_back(at);
  }
  return out;
}

// Makes the missing folders 0700 and checks every one of them; false when `create` is off and one is
// missing.
std::expected<bool, JournalError> prepare_directories(const JournalPath& path, bool create) {
  if (create) {
    // A state directory named by the environment that does not exist yet comes into being, with whatever
    // is missing above it, private as a state directory is meant to be; only the journal's own folders
    // below it are checked as the console's.
    std::vector<fs::path> missing;
    // Climbs from the base to the first entry that exists, collecting the missing folders deepest
    // first. The loop below therefore runs backwards, since mkdir needs the parent to be there
    // already.
    for (fs::path at = path.base; !at.empty(); at = at.parent_path()) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0) break;
      if (errno != ENOENT) return std::unexpected(error(with_os_error(errno) + ": " + at.string()));
      missing.push_back(at);
      // The root is its own parent, so without this the climb would not end there.
      if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(error(with_os_error(errno) + ": " + it->string()));
  }
  // Going from the top down means a folder has passed its check before anything is made or looked
  // up inside it.
  for (const auto& dir : own_directories(path)) {
    if (create) {
      // EEXIST is no failure: the folder may be left from an earlier run or just made by another
      // console. The check below decides whether what is there is acceptable.
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(error(with_os_error(errno) + ": " + dir.string()));
    } else {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0) {
        // A missing folder means no journal was ever stored there, which the reader reports as no
        // pending request.
        if (errno == ENOENT) return false;
        return std::unexpected(error(with_os_error(errno) + ": " + dir.string()));
      }
    }
    if (auto ok = check_private(dir, true); !ok) return std::unexpected(ok.error());
  }
  return true;
}

std::optional<std::string> usable(const EnvironmentReader& env, const char* name) {
  auto value = env(name);
  // An empty or relative value would put the journal wherever the console happens to be started.
  if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

JournalPath pending_request_path(const EnvironmentReader& env) {
  fs::path base;
  fs::path dir;
  // Here base and dir are the same, so only "tolvane" is checked as the console's own folder. In
  // the HOME and temporary directory cases base stops short of ".local/state", so ".local" and
  // "state" are checked too.
  if (auto v = usable(env, "LOCALAPPDATA")) {
    base = dir = *v;
  } else if (auto x = usable(env, "XDG_STATE_HOME")) {
    base = dir = *x;
  } else if (auto h = usable(env, "HOME")) {
    base = *h;
    dir = base / ".local/state";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec || !base.is_absolute()) base = "/tmp";
    dir = base / ".local/state";
  }
  return JournalPath{dir / "tolvane" / kJournalFileName, base};
}

std::expected<std::optional<PendingRequest>, JournalError> read_pending_request(const JournalPath& path,
                                                                                std::string_view endpoint) {
  auto dirs = prepare_directories(path, false);
  if (!dirs) return std::unexpected(dirs.error());
  if (!*dirs) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the file is a link, and O_NONBLOCK keeps it from hanging
  // on a FIFO that has no writer.
  const int fd = ::open(path.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return std::unexpected(check_private(path.file, false).error());
    return std::unexpected(error(with_os_error(errno)));
  }
  std::string bytes;
  {
    struct stat st {};
    // fstat asks about the opened file, so the answer holds for the bytes read below even if the
    // name is pointed at something else in the meantime.
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      ::close(fd);
      // Called only for its precise message. If the path looks acceptable by now, the general
      // refusal is returned, because the opened file still failed.
      auto refused = check_private(path.file, false);
      return std::unexpected(refused ? error("Refusing request journal path " + path.file.string())
                                     : refused.error());
    }
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may overwrite errno, so the read error is saved first.
        const int e = errno;
        ::close(fd);
        return std::unexpected(error(with_os_error(e)));
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(error(value.error().display()));
  const auto invalid = [] { return std::unexpected(error("Invalid pending request journal")); };
  const auto* saved_endpoint = value->find("endpoint");
  if (!saved_endpoint || !saved_endpoint->as_string()) return invalid();
  // The comparison is exact, including case, and comes before the action is looked at, so a
  // journal of another endpoint is reported as such whatever action it holds.
  if (*saved_endpoint->as_string() != endpoint)
    return std::unexpected(error("Pending operation belongs to another endpoint; review its journal first"));
  const auto* action = value->find("action");
  if (!action || !action->as_string()) return invalid();
  const auto& word = *action->as_string();
  PendingRequest pending;
  // Required only for restart and network-config. The writer also stores a target for the other
  // two actions, but it is fixed by the action and not read back.
  const auto* target = value->find("target");
  if (word == "replace-app") {
    pending.action = ConsoleAction::of(ConsoleAction::Kind::ReplaceApp);
  } else if (word == "backup") {
    pending.action = ConsoleAction::of(ConsoleAction::Kind::Backup);
  } else if (word == "restart" || word == "network-config") {
    if (!target || !target->as_string()) return invalid();
    pending.action = ConsoleAction::of(
        word == "restart" ? ConsoleAction::Kind::Restart : ConsoleAction::Kind::NetworkConfig,
        *target->as_string());
  } else {
    return std::unexpected(error("Invalid pending request action"));
  }
  const auto* request_id = value->find("request_id");
  if (!request_id || !request_id->as_string()) return invalid();
  pending.request_id = *request_id->as_string();
  return pending;
}

std::expected<void, JournalError> write_pending_request(const JournalPath& path, const ConsoleAction& action,
                                                        std::string_view request_id,
                                                        std::string_view endpoint) {
  // Actions without an operation, such as enrolment, succeed here without leaving a file, so
  // success does not prove that a journal exists. The stored strings come from the same builder
  // that submit_request uses, which keeps journal and call alike.
  auto request = build_operation_request(action, request_id);
  if (!request) return {};
  // A bare file name has no parent folder that could be made or checked.
  if (path.file.parent_path().empty() || !path.file.has_filename())
    return std::unexpected(error("Journal path requires a parent directory"));
  if (auto dirs = prepare_directories(path, true); !dirs) return std::unexpected(dirs.error());
  json::Object object;
  object.emplace("action", json::Value(request->action));
  object.emplace("endpoint", json::Value(std::string(endpoint)));
  object.emplace("request_id", json::Value(request->request_id));
  object.emplace("target", json::Value(request->target));
  platform::WriteOptions options;
  options.mode = 0600;
  // Never over another console's pending request.
  options.replace = platform::Replace::No;
  auto written =
      platform::write_file_atomic(path.file, json::write_compact(json::Value(std::move(object))), options);
  if (!written) {
    const auto& e = written.error();
    if (e.step == platform::FileError::Step::Create && e.os_error == EEXIST)
      return std::unexpected(error("too many temporary files exist"));
    return std::unexpected(error(e.display()));
  }
  return {};
}

// A file that is already gone counts as removed, so the call can be repeated.
std::expected<void, JournalError> remove_pending_request(const JournalPath& path) {
  if (::unlink(path.file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(error(with_os_error(errno)));
  return {};
}

}  // namespace tolvane::console
