/*
 * Converts a theme into the console's palette and holds one process-wide copy of it. Installing
 * takes a mutex and can succeed once; readers load an atomic pointer without locking, so a
 * published theme must not change afterwards.
 */
#include "tolvane/dashboard/colours.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace tolvane::dashboard {

namespace {

tui::Color to_color(const theme::Rgb& c) {
  return tui::Color::rgb(c.r, c.g, c.b);
}

std::mutex g_install;
std::atomic<const ConsoleTheme*> g_theme{nullptr};

}  // namespace

ConsoleTheme console_theme_from(const theme::Theme& t) {
  using theme::Role;
  return ConsoleTheme{t.app_name,
                      Palette{to_color(t.colour(Role::Background)), to_color(t.colour(Role::Surface)),
                              to_color(t.colour(Role::Text)), to_color(t.colour(Role::Muted)),
                              to_color(t.colour(Role::Accent)), to_color(t.colour(Role::Success)),
                              to_color(t.colour(Role::Warning)), to_color(t.colour(Role::Error)),
                              to_color(t.colour(Role::Border))}};
}

std::expected<void, std::string> install_console_theme(const theme::Theme& t) {
  std::lock_guard lock(g_install);
  if (g_theme.load() != nullptr) return std::unexpected(std::string("theme has already been initialized"));
  // Lives for the rest of the process: pages hold references to it.
  g_theme.store(new ConsoleTheme(console_theme_from(t)));
  return {};
}

// Until a theme is installed this returns a built-in one created on first use, so a reference
// taken early keeps the built-in colours even after an install.
const ConsoleTheme& console_theme() {
  if (const ConsoleTheme* t = g_theme.load()) return *t;
  static const ConsoleTheme built_in = console_theme_from(theme::default_theme());
  return built_in;
}

}  // namespace tolvane::dashboard
