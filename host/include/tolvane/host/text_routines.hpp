#pragma once
// Small routines that turn a collection into a list element by element and stop at the first element that
// does not fit: the whole list or the first error, never a partial list.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::host {

// The integers of a text cut at runs of Unicode white space. Errors: "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
[[nodiscard]] std::expected<std::vector<std::int64_t>, std::string> parse_whitespace_integers(
    std::string_view text);

}  // namespace tolvane::host
