#pragma once
// The answers of a proxy that cannot serve a request: the themed error page for browsers, the same failure
// as plain text for other clients, and bare plain-text responses.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tolvane/http/message.hpp>
#include <tolvane/theme/theme.hpp>

namespace tolvane::proxy {

// The page in the theme's colours and under its application name (escaped for HTML).
[[nodiscard]] std::string render_error_page_with(const theme::Theme& theme);

// Loads the theme file (a missing file gives the built-in theme silently; any other failure is reported in
// one line on standard error, then the built-in theme is used) and renders the page. Never fails.
[[nodiscard]] std::shared_ptr<const std::string> render_error_page();
// The same with the theme file at `path`.
[[nodiscard]] std::shared_ptr<const std::string> render_error_page_from(const std::string& path);

// `html` chooses the page over the message text; `bodyless` (a HEAD request) sends no body, with the
// headers of the chosen form.
[[nodiscard]] http::Response error_page_response(const std::shared_ptr<const std::string>& page,
                                                 std::uint16_t status, std::string_view message, bool html,
                                                 bool bodyless);
// The status and the text as the body, with no header at all.
[[nodiscard]] http::Response plain_response(std::uint16_t status, std::string_view text);

// Whether the client asked for HTML: a GET or HEAD whose first Accept value names text/html with no q of 0.
[[nodiscard]] bool accepts_html(const http::Request& request);

}  // namespace tolvane::proxy
