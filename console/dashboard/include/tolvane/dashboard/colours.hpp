#pragma once
// The console's colours and name, installed once at start from the theme file and read by every page.
// The dashboard always draws in these 24-bit colours: neither NO_COLOR nor the terminal's colour depth
// changes them.

#include <expected>
#include <string>

#include "tolvane/theme/theme.hpp"
#include "tolvane/tui/style.hpp"

namespace tolvane::dashboard {

struct Palette {
  tui::Color background, surface, text, muted, accent, success, warning, error, border;
};

struct ConsoleTheme {
  std::string app_name;
  Palette colours;
};

[[nodiscard]] ConsoleTheme console_theme_from(const theme::Theme& theme);

// Sets the cell; a second call fails with "theme has already been initialized" and changes nothing.
[[nodiscard]] std::expected<void, std::string> install_console_theme(const theme::Theme& theme);

// The installed theme, or the built-in one before anything was installed.
[[nodiscard]] const ConsoleTheme& console_theme();
[[nodiscard]] inline const Palette& colours() {
  return console_theme().colours;
}

}  // namespace tolvane::dashboard
