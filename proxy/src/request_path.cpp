#include "request_path.hpp"

#include <cstddef>

#include <tolvane/platform/text.hpp>

namespace tolvane::proxy {
namespace {

// Whether the percent-escape at `at` is "%" followed by the two hex digits `hi` `lo` (letters in either
// case; `lo` given in lower case).
bool escape_is(std::string_view path, std::size_t at, char hi, char lo) {
  if (at + 2 >= path.size() || path[at] != '%') return false;
  return path[at + 1] == hi && platform::ascii_lower(path[at + 2]) == lo;
}

// The length of the separator at `at`, or 0 when none starts there.
std::size_t separator_at(std::string_view path, std::size_t at) {
  if (path[at] == '/' || path[at] == '\\') return 1;
  if (escape_is(path, at, '2', 'f') || escape_is(path, at, '5', 'c')) return 3;
  return 0;
}

// The length of the dot at `at`, or 0 when none starts there.
std::size_t dot_at(std::string_view path, std::size_t at) {
  if (path[at] == '.') return 1;
  if (escape_is(path, at, '2', 'e')) return 3;
  return 0;
}

}  // namespace

bool has_dot_segment(std::string_view path) {
  std::size_t at = 0;
  while (at < path.size()) {
    // One segment: from here to the next separator or the end. It is a dot segment when it is made of
    // one or two dots and nothing else.
    std::size_t dots = 0;
    bool only_dots = true;
    std::size_t step = 0;
    while (at < path.size() && (step = separator_at(path, at)) == 0) {
      if (const std::size_t dot = dot_at(path, at); only_dots && dot != 0) {
        ++dots;
        at += dot;
      } else {
        only_dots = false;
        ++at;
      }
    }
    if (only_dots && (dots == 1 || dots == 2)) return true;
    at += step;
  }
  return false;
}

}  // namespace tolvane::proxy
