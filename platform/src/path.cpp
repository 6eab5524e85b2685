/*
 * Takes Windows and POSIX style paths apart as plain text, without asking the file system.
 * parse_prefix recognises a drive, share or device prefix, and components() splits the remainder
 * by the separator rule that prefix implies. The comparisons and the file_name and parent lookups
 * work on that component list. The components are views into the caller's string, so that string
 * must outlive them; parent and with_extension also use their position in it to find where to cut.
 */
#include <algorithm>

#include <tolvane/platform/path.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::platform::path {
namespace {

using platform::ascii_iequals;
using platform::ascii_lower;
using Kind = Component::Kind;
using PrefixKind = Component::PrefixKind;

bool is_sep(char c) {
  return c == '\\' || c == '/';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Position of the next separator at or after `from`, or npos.
std::size_t find_sep(std::string_view s, std::size_t from, bool verbatim) {
  // After a verbatim prefix only a backslash separates; a slash is then an ordinary character of a
  // name.
  for (std::size_t i = from; i < s.size(); ++i) {
    if (verbatim ? s[i] == '\\' : is_sep(s[i])) return i;
  }
  return std::string_view::npos;
}

// `length` counts the characters of the path that belong to the prefix; the root separator after
// them is not included.
struct Prefix {
  PrefixKind kind = PrefixKind::None;
  std::size_t length = 0;
  [[nodiscard]] bool verbatim() const {
    return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimDisk ||
           kind == PrefixKind::VerbatimUnc;
  }
};

// End of the component that starts at `from` (the next separator or the end).
std::size_t component_end(std::string_view s, std::size_t from, bool verbatim) {
  const std::size_t end = find_sep(s, from, verbatim);
  return end == std::string_view::npos ? s.size() : end;
}

// The order of the tests matters: the `\\?\` and `\\.\` forms would also pass the looser share
// test below, with "?" or "." taken for a server name.
Prefix parse_prefix(std::string_view s) {
  if (s.size() >= 4 && s.substr(0, 4) == "\\\\?\\") {
    const std::string_view rest = s.substr(4);
    // The server starts at 8, after the four characters of `\\?\` and the four of `UNC\`. In
    // `\\?\UNC\server\share\x` the server ends at 14 and the share at 20, so the prefix is 20
    // long. Without a share it ends with the server.
    if (rest.size() >= 4 && ascii_iequals(rest.substr(0, 3), "UNC") && rest[3] == '\\') {
      // \\?\UNC\server\share
      const std::size_t server_end = component_end(s, 8, true);
      const std::size_t share_end =
          server_end < s.size() ? component_end(s, server_end + 1, true) : server_end;
      return {PrefixKind::VerbatimUnc, share_end};
    }
    if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':') return {PrefixKind::VerbatimDisk, 6};
    // Another verbatim path takes its first name into the prefix: `\\?\abc\x` has the prefix
    // `\\?\abc`.
    return {PrefixKind::Verbatim, component_end(s, 4, true)};
  }
  if (s.size() >= 4 && s.substr(0, 2) == "\\\\" && s[2] == '.' && is_sep(s[3])) {
    // In `\\.\pipe\x` the prefix is `\\.\pipe`.
    return {PrefixKind::DeviceNs, component_end(s, 4, false)};
  }
  if (s.size() >= 3 && is_sep(s[0]) && is_sep(s[1]) && !is_sep(s[2])) {
    // \\server\share; a server without a share is not a UNC prefix.
    const std::size_t server_end = component_end(s, 2, false);
    if (server_end < s.size()) return {PrefixKind::Unc, component_end(s, server_end + 1, false)};
  }
  // A drive counts as a prefix with or without a separator after it; is_absolute tells `C:\x` from
  // `C:x`.
  if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':') return {PrefixKind::Disk, 2};
  return {};
}

}  // namespace

bool Component::same_as(const Component& other) const {
  if (kind != other.kind || prefix != other.prefix) return false;
  if (kind == Kind::RootDir) return true;  // '\\' and '/' are one root
  // Names compare byte for byte, so `/A` and `/a` differ.
  if (kind != Kind::Prefix) return text == other.text;
  // Prefixes: separators are interchangeable and the drive letter (before the colon) matches in either case.
  if (text.size() != other.text.size()) return false;
  const bool disk = prefix == PrefixKind::Disk || prefix == PrefixKind::VerbatimDisk;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char a = text[i];
    const char b = other.text[i];
    if (a == b || (is_sep(a) && is_sep(b))) continue;
    // The drive letter is the last character but one of the prefix: index 0 in `C:`, index 4 in
    // `\\?\C:`. Server, share and device names must match in case.
    if (disk && i == text.size() - 2 && ascii_lower(a) == ascii_lower(b)) continue;
    return false;
  }
  return true;
}

// Splits without resolving anything: `C:\a\..\b` gives the prefix `C:`, the root, `a`, `..` and
// `b`. Repeated and trailing separators yield empty parts, which are dropped, so `a//b/` equals
// `a/b`.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  const Prefix prefix = parse_prefix(path);
  std::size_t pos = 0;
  if (prefix.kind != PrefixKind::None) {
    out.push_back({Kind::Prefix, prefix.kind, path.substr(0, prefix.length)});
    pos = prefix.length;
  }
  const bool verbatim = prefix.verbatim();
  if (pos < path.size() && (verbatim ? path[pos] == '\\' : is_sep(path[pos]))) {
    out.push_back({Kind::RootDir, PrefixKind::None, path.substr(pos, 1)});
    ++pos;
  }
  while (pos <= path.size()) {
    const std::size_t end = component_end(path, pos, verbatim);
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      out.push_back({Kind::ParentDir, PrefixKind::None, part});
    } else if (part == ".") {
      // Only a leading "." of a bare relative path says anything.
      if (out.empty()) out.push_back({Kind::CurDir, PrefixKind::None, part});
    } else if (!part.empty()) {
      out.push_back({Kind::Normal, PrefixKind::None, part});
    }
    // Without a further separator this was the last part. Otherwise `pos` is at most the path's
    // size, where substr still gives an empty part.
    if (end >= path.size()) break;
    pos = end + 1;
  }
  return out;
}

bool is_absolute(std::string_view path) {
  const Prefix prefix = parse_prefix(path);
  switch (prefix.kind) {
    case PrefixKind::None:
      // A lone leading backslash does not make a path absolute, as it leaves the drive open.
      return !path.empty() && path[0] == '/';
    case PrefixKind::Disk:
      return path.size() > 2 && is_sep(path[2]);
    default:
      return true;
  }
}

bool has_parent_component(std::string_view path) {
  const auto parts = components(path);
  return std::any_of(parts.begin(), parts.end(),
                     [](const Component& c) { return c.kind == Kind::ParentDir; });
}

// Compares whole components, so `/a/bc` is not inside `/a/b`, while a path is inside itself and
// inside an empty base. A `..` is not resolved: `/a/../b` counts as inside `/a`, and
// has_parent_component is the test that finds such paths.
bool lies_inside(std::string_view path, std::string_view base) {
  const auto p = components(path);
  const auto b = components(base);
  // std::equal walks the full length of `b`, so without this check it would read past the end of a
  // shorter `p`.
  if (b.size() > p.size()) return false;
  return std::equal(b.begin(), b.end(), p.begin(),
                    [](const Component& x, const Component& y) { return x.same_as(y); });
}

bool same_path(std::string_view a, std::string_view b) {
  // With equal component counts, lying inside means that every component matches.
  return components(a).size() == components(b).size() && lies_inside(a, b);
}

std::string join(std::string_view base, std::string_view relative) {
  // An absolute second path replaces the base. An empty second path returns the base as it is,
  // with no separator added.
  if (is_absolute(relative) || base.empty()) return std::string(relative);
  std::string out(base);
  if (relative.empty()) return out;
  const Prefix prefix = parse_prefix(base);
  if (prefix.kind == PrefixKind::Disk && base.size() == 2) {
    // "C:" names the drive's current directory: "C:" + "x" is "C:x".
    return out.append(relative);
  }
  if (!is_sep(out.back())) {
    // The new separator follows the base's style: a backslash after a Windows prefix or when the
    // base has backslashes and no slash, otherwise a slash, as for `srv`.
    const bool windows_form = prefix.kind != PrefixKind::None || (base.find('\\') != std::string_view::npos &&
                                                                  base.find('/') == std::string_view::npos);
    out.push_back(windows_form ? '\\' : '/');
  }
  return out.append(relative);
}

std::optional<std::string_view> file_name(std::string_view path) {
  const auto parts = components(path);
  // A path that ends in `..`, a root or a prefix, or that is just `.`, has no file name. Trailing
  // separators do not matter: `a/b/` gives `b`.
  if (parts.empty() || parts.back().kind != Kind::Normal) return std::nullopt;
  return parts.back().text;
}

std::optional<std::string_view> parent(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const Component& last = parts.back();
  if (last.kind == Kind::Prefix || last.kind == Kind::RootDir) return std::nullopt;
  // Everything before the last component, without the separators that led to it; a root separator stays.
  std::size_t end = static_cast<std::size_t>(last.text.data() - path.data());
  const bool verbatim = parse_prefix(path).verbatim();
  // `keep` is the position just after the root separator, so that `/a` gives `/` and `C:\a` gives
  // `C:\`. Without a root directly before the last component it is 0, and a single name such as
  // `a` has the empty path as its parent, not nullopt.
  const std::size_t keep =
      parts.size() >= 2 && parts[parts.size() - 2].kind == Kind::RootDir
          ? static_cast<std::size_t>(parts[parts.size() - 2].text.data() - path.data()) + 1
          : 0;
  while (end > keep && (verbatim ? path[end - 1] == '\\' : is_sep(path[end - 1])))
    --end;
  return path.substr(0, end);
}

std::string with_extension(std::string_view path, std::string_view extension) {
  const auto name = file_name(path);
  if (!name) return std::string(path);
  std::string_view stem = *name;
  const std::size_t dot = stem.rfind('.');
  // A dot at the start belongs to the name: `.profile` with `bak` becomes `.profile.bak`. Only the
  // last extension is replaced, so `a.tar.gz` with `zip` becomes `a.tar.zip`.
  if (dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
  const std::size_t stem_end = static_cast<std::size_t>(name->data() - path.data()) + stem.size();
  std::string out(path.substr(0, stem_end));
  // The extension comes without its dot; an empty one just removes the old extension.
  if (!extension.empty()) {
    out.push_back('.');
    out.append(extension);
  }
  return out;
}

std::optional<std::string_view> pipe_name(std::string_view path) {
  // `\\.\pipe\` is 4 + 4 + 1 = 9 characters; "pipe" matches in either case, but the separators
  // must be backslashes.
  if (path.size() < 9 || path.substr(0, 4) != "\\\\.\\" || !ascii_iequals(path.substr(4, 4), "pipe") ||
      path[8] != '\\') {
    return std::nullopt;
  }
  const std::string_view name = path.substr(9);
  // The name must be a single component. The explicit length 3 keeps the NUL in the searched set,
  // where a plain literal would end before it.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return name;
}

}  // namespace tolvane::platform::path
