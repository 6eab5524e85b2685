#pragma once
// Lexical path handling for the paths the system checks and builds. Both Windows forms (C:\dir, C:dir,
// \\server\share\dir, \\?\C:\dir, \\?\UNC\server\share, \\.\pipe\name) and POSIX forms (/dir) are read as
// text, on every host, so a check gives the same answer here as on the appliance. Nothing here touches the
// file system.
//
// Separators are '\' and '/', except after a \\?\ prefix, where only '\' separates (Windows takes such
// paths verbatim). Empty components and "." inside a path are skipped, as the host does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform::path {

struct Component {
  enum class Kind {
    Prefix,     // C:, \\server\share, \\?\C:, \\?\UNC\server\share, \\?\name, \\.\name
    RootDir,    // the separator after the prefix (or at the start)
    CurDir,     // a leading "." of a relative path
    ParentDir,  // ".."
    Normal,
  };
  enum class PrefixKind { None, Disk, Unc, Verbatim, VerbatimDisk, VerbatimUnc, DeviceNs };

  Kind kind = Kind::Normal;
  PrefixKind prefix = PrefixKind::None;  // for Kind::Prefix
  std::string_view text;                 // the component as written

  // Equal as path components: drive letters match in either case, everything else byte for byte.
  [[nodiscard]] bool same_as(const Component& other) const;
};

[[nodiscard]] std::vector<Component> components(std::string_view path);

// C:\x, \\server\share\x, \\?\..., \\.\... and /x are absolute; C:x, \x and x are not.
[[nodiscard]] bool is_absolute(std::string_view path);

// Whether any component is "..".
[[nodiscard]] bool has_parent_component(std::string_view path);

// Whether `path` lies inside `base`: base's components are the first components of path's. A path lies
// inside itself. Purely lexical; no link or case folding beyond the drive letter.
[[nodiscard]] bool lies_inside(std::string_view path, std::string_view base);

// Whether the two paths have the same components.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

// `base` joined with `relative` by the separator of base's form; an absolute `relative` replaces base.
[[nodiscard]] std::string join(std::string_view base, std::string_view relative);

// The last component when it is a name (not a prefix, root, "." or "..").
[[nodiscard]] std::optional<std::string_view> file_name(std::string_view path);

// The path without its last component, or none when there is nothing to remove (a bare root or prefix).
[[nodiscard]] std::optional<std::string_view> parent(std::string_view path);

// The path with the extension of its file name replaced by `extension` (added when there is none; removed
// when `extension` is empty). A name that begins with its only dot (".profile") has no extension. A path
// without a file name comes back unchanged.
[[nodiscard]] std::string with_extension(std::string_view path, std::string_view extension);

// NAME of a pipe path \\.\pipe\NAME ("pipe" in any case). None when the text is not a pipe path or NAME
// could not be used as one file name on the simulated host (empty, ".", "..", or containing a separator
// or a NUL byte).
[[nodiscard]] std::optional<std::string_view> pipe_name(std::string_view path);

}  // namespace tolvane::platform::path
