#pragma once
// The Date field every response carries, in the one form HTTP allows senders (IMF-fixdate).
#include <chrono>
#include <string_view>

namespace tolvane::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for `when`.
[[nodiscard]] std::string_view format_http_date(std::chrono::system_clock::time_point when, char (&room)[29]);

// The current time in that form. Made once per second per thread: every response asks for it.
[[nodiscard]] std::string_view http_date_now();

}  // namespace tolvane::http
