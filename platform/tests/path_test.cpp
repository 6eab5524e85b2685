/*
 * Checks the path functions with tables of inputs and expected results, without creating any
 * files. Windows and POSIX spellings stand side by side in the tables, so the functions must tell
 * the syntax from the text and not from the host. The split into components is tested first, then
 * the questions asked of a path, the building and taking apart of paths, and last the strict
 * reading of pipe names.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/platform/path.hpp>

namespace tolvane::platform::path {
namespace {

// Copies the text of each component into owned strings, so that a whole split can be compared with
// a plain vector and does not depend on the lifetime of `p`.
std::vector<std::string> texts(std::string_view p) {
  std::vector<std::string> out;
  for (const auto& c : components(p))
    out.emplace_back(c.text);
  return out;
}

TEST(Path, Components) {
  struct Case {
    std::string_view path;
    std::vector<std::string> parts;
  };
  // A prefix and the root after it are separate parts: `C:\ProgramData` starts with "C:" and "\",
  // while `C:rel` has no root part. Repeated and trailing separators and an inner "." vanish, but
  // a leading "." and each ".." stay. After `\\?\` a slash is an ordinary character, so "a/b"
  // remains one part.
  const Case cases[] = {
      {R"(C:\ProgramData\TolvaneAgent)", {"C:", "\\", "ProgramData", "TolvaneAgent"}},
      {R"(C:/a\\b\.\c\)", {"C:", "/", "a", "b", "c"}},
      {R"(C:rel)", {"C:", "rel"}},
      {R"(\\server\share\dir)", {R"(\\server\share)", "\\", "dir"}},
      {R"(\\?\C:\a/b\c)", {R"(\\?\C:)", "\\", "a/b", "c"}},
      {R"(\\?\UNC\server\share\x)", {R"(\\?\UNC\server\share)", "\\", "x"}},
      {R"(\\?\Volume{1}\x)", {R"(\\?\Volume{1})", "\\", "x"}},
      {R"(\\.\pipe\tolvane)", {R"(\\.\pipe)", "\\", "tolvane"}},
      {"/var//lib/./tolvane/", {"/", "var", "lib", "tolvane"}},
      {"./a/../b", {".", "a", "..", "b"}},
      {"a/./b", {"a", "b"}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(c.path), c.parts) << c.path;
}

TEST(Path, AbsoluteAndTraversing) {
  struct Case {
    std::string_view path;
    bool absolute;
    bool parent;
  };
  // A drive path needs both the drive and a root to be absolute, so `C:x` and `\x` both fail. The
  // parent flag asks for a whole ".." component, which is why "/var/lib/..x" does not set it, and
  // it is independent of the absolute flag.
  const Case cases[] = {
      {R"(C:\ProgramData\TolvaneAgent\proxy-upgrade.pending)", true, false},
      {R"(c:/x)", true, false},
      {R"(C:\ProgramData\TolvaneAgent\..\x)", true, true},
      {R"(C:x)", false, false},
      {R"(C:)", false, false},
      {R"(\x)", false, false},
      {R"(x\y)", false, false},
      {R"(..\x)", false, true},
      {R"(\\server\share\x)", true, false},
      {R"(\\?\C:\x\..\y)", true, true},
      {R"(\\.\pipe\name)", true, false},
      {"/var/lib/x", true, false},
      {"/var/lib/../x", true, true},
      {"/var/lib/..x", true, false},
      {"relative/marker", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute(c.path), c.absolute) << c.path;
    EXPECT_EQ(has_parent_component(c.path), c.parent) << c.path;
  }
}

TEST(Path, LiesInside) {
  struct Case {
    std::string_view path;
    std::string_view base;
    bool inside;
  };
  // The base's components must be the first components of the path. "/srv/agent2" splits into "/",
  // "srv", "agent2" and fails at the third part against "/srv/agent", although the text begins the
  // same way.
  const Case cases[] = {
      {R"(C:\ProgramData\TolvaneAgent\state)", R"(C:\ProgramData\TolvaneAgent)", true},
      {R"(C:\ProgramData\TolvaneAgent)", R"(C:\ProgramData\TolvaneAgent)", true},     // inside itself
      {R"(C:\ProgramData\TolvaneAgent\)", R"(C:\ProgramData\TolvaneAgent)", true},    // trailing separator
      {R"(c:\ProgramData\TolvaneAgent\x)", R"(C:\ProgramData\TolvaneAgent)", true},   // drive letter case
      {R"(C:\programdata\TolvaneAgent\x)", R"(C:\ProgramData\TolvaneAgent)", false},  // other names exact
      {R"(C:\ProgramData\TolvaneAgent2)", R"(C:\ProgramData\TolvaneAgent)", false},   // component-wise
      {R"(C:\ProgramData\TolvaneProxy)", R"(C:\ProgramData\TolvaneAgent\state)", false},
      {R"(C:\ProgramData)", R"(C:\ProgramData\TolvaneAgent)", false},
      {R"(C:/ProgramData/TolvaneAgent/x)", R"(C:\ProgramData\TolvaneAgent)", true},  // either separator
      {R"(D:\ProgramData\TolvaneAgent)", R"(C:\ProgramData\TolvaneAgent)", false},
      {R"(\\?\c:\a\b)", R"(\\?\C:\a)", true},
      {R"(\\?\C:\a\b)", R"(C:\a)", false},  // as written: a verbatim path is another prefix
      {R"(C:a\b)", R"(C:\a)", false},       // drive-relative is not under the root
      {"/srv/agent/state", "/srv/agent", true},
      {"/srv/agent2", "/srv/agent", false},
      {"/srv/agent/../x", "/srv/agent", true},  // lexical: ".." is refused separately
      {"srv/agent", "/srv/agent", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lies_inside(c.path, c.base), c.inside) << c.path << " in " << c.base;
  // Equality ignores the same differences as above: drive letter case, kind of separator and a
  // trailing separator. One more component still lies inside but is no longer the same path.
  EXPECT_TRUE(same_path(R"(c:\a\b\)", R"(C:/a/b)"));
  EXPECT_FALSE(same_path(R"(C:\a\b\c)", R"(C:\a\b)"));
}

TEST(Path, JoinParentNameExtension) {
  struct JoinCase {
    std::string_view base, rel, joined;
  };
  // The separator added follows the style of the base and is left out where the base already ends
  // in one. None is added after a bare "C:", since `C:\x` would turn a drive-relative path into an
  // absolute one. An absolute second part replaces the base.
  const JoinCase joins[] = {
      {R"(C:\ProgramData\TolvaneAgent)", "agent.log", R"(C:\ProgramData\TolvaneAgent\agent.log)"},
      {R"(C:\ProgramData\)", "x", R"(C:\ProgramData\x)"},
      {"C:", "x", "C:x"},
      {"/var/lib/tolvane", "agent.log", "/var/lib/tolvane/agent.log"},
      {"/var/lib/tolvane", "/etc/x", "/etc/x"},
      {"dir", R"(C:\abs)", R"(C:\abs)"},
      {"", "x", "x"},
  };
  for (const auto& c : joins)
    EXPECT_EQ(join(c.base, c.rel), c.joined) << c.base << " + " << c.rel;

  struct ParentCase {
    std::string_view path;
    std::optional<std::string_view> parent, name;
  };
  // An empty parent and no parent differ: "x" has the parent "", while a root has neither parent
  // nor name. "a/.." has a parent but no name, because ".." names no entry of its own.
  const ParentCase parents[] = {
      {R"(C:\ProgramData\TolvaneAgent\agent.log)", R"(C:\ProgramData\TolvaneAgent)", "agent.log"},
      {R"(C:\agent.log)", R"(C:\)", "agent.log"},
      {R"(C:\)", std::nullopt, std::nullopt},
      {"/var/log//x/", "/var/log", "x"},
      {"/x", "/", "x"},
      {"/", std::nullopt, std::nullopt},
      {"x", "", "x"},
      {"a/..", "a", std::nullopt},
  };
  for (const auto& c : parents) {
    EXPECT_EQ(parent(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }

  struct ExtCase {
    std::string_view path, ext, result;
  };
  // Only the text after the last dot is replaced, so "/srv/a.b.log" with "log.1" keeps "a.b". The
  // leading dot of ".profile" starts no extension, an empty extension also removes the dot, and a
  // path without a name comes back unchanged.
  const ExtCase exts[] = {
      {R"(C:\ProgramData\TolvaneAgent\agent.log)", "log.1", R"(C:\ProgramData\TolvaneAgent\agent.log.1)"},
      {"/srv/proxy.log", "log.1", "/srv/proxy.log.1"},
      {"/srv/identity.json", "pending.json", "/srv/identity.pending.json"},
      {"/srv/a.b.log", "log.1", "/srv/a.b.log.1"},
      {"/srv/agent", "log.1", "/srv/agent.log.1"},
      {"/srv/.profile", "log.1", "/srv/.profile.log.1"},
      {"/srv/x.txt", "", "/srv/x"},
      {"/", "log.1", "/"},
  };
  for (const auto& c : exts)
    EXPECT_EQ(with_extension(c.path, c.ext), c.result) << c.path;
}

TEST(Path, PipeName) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name;
  };
  // A pipe name is exactly one component below `\\.\pipe\`, where only the word "pipe" may vary in
  // case. Separators of either kind and ".." are refused, so a name cannot lead to another
  // directory.
  const Case cases[] = {
      {R"(\\.\pipe\tolvane-agent)", "tolvane-agent"},
      {R"(\\.\PIPE\tolvane-agent)", "tolvane-agent"},
      {R"(\\.\pipe\)", std::nullopt},
      {R"(\\.\pipe\..)", std::nullopt},
      {R"(\\.\pipe\a\b)", std::nullopt},
      {R"(\\.\pipe\../../etc/x)", std::nullopt},
      {R"(\\?\pipe\x)", std::nullopt},
      {R"(\\.\pipex\x)", std::nullopt},
      {"/run/tolvane/pipe/x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pipe_name(c.path), c.name) << c.path;
  // The explicit length of 12 keeps the zero byte and the "b" inside the view. Without it the view
  // would end at the zero byte and yield the valid name "a".
  EXPECT_EQ(pipe_name(std::string_view("\\\\.\\pipe\\a\0b", 12)), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform::path
