#pragma once
// The theme file: the appliance's display name and its nine colours.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::theme {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Colour roles, in palette order.
enum class Role : uint8_t { Background, Surface, Text, Muted, Accent, Success, Warning, Error, Border };
inline constexpr std::array<std::string_view, 9> kRoleNames = {
    "background", "surface", "text", "muted", "accent", "success", "warning", "error", "border"};

struct Theme {
  std::string app_name;
  std::array<Rgb, 9> palette{};

  [[nodiscard]] const Rgb& colour(Role role) const { return palette[static_cast<size_t>(role)]; }
  friend bool operator==(const Theme&, const Theme&) = default;
};

struct ThemeError {
  enum class Kind : uint8_t { NotFound, Io, InvalidData };
  Kind kind = Kind::InvalidData;
  std::string message;  // the fixed text for invalid data; the system's text for I/O failures
  int os_error = 0;

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
};

inline constexpr size_t kMaxThemeBytes = 65536;

[[nodiscard]] Theme default_theme();

// %PROGRAMDATA%\TolvaneAgent\theme.json, with C:\ProgramData when PROGRAMDATA is not set.
[[nodiscard]] std::string theme_path();

// Reads and checks the file; a missing file gives the default theme when `default_if_missing` is set.
// An invalid file is an error whatever the flag says.
[[nodiscard]] std::expected<Theme, ThemeError> load_theme(const std::string& path, bool default_if_missing);

[[nodiscard]] std::expected<Theme, ThemeError> parse_theme(std::string_view bytes);

// The name when it is acceptable as app_name (1 to 40 characters, no control characters, not blank).
[[nodiscard]] std::optional<std::string> valid_app_name(std::string_view text);

}  // namespace tolvane::theme
