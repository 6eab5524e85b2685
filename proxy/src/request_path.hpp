#pragma once
// Request paths a route's prefix cannot be trusted to scope.
#include <string_view>

namespace tolvane::proxy {

// True when `path` (without its query) holds a "." or ".." segment in any spelling an upstream may read
// as one: literal or percent-encoded dots ("%2e", either case), between separators that are '/', '\' or
// their percent-encodings ("%2f", "%5c"). Routing matches the path as received while the upstream
// resolves such segments, so "/public/../internal" would reach what a "/public/" route never scoped.
// Browsers resolve dot segments before sending, so no ordinary request holds one.
[[nodiscard]] bool has_dot_segment(std::string_view path);

}  // namespace tolvane::proxy
