#pragma once
// The one full-Unicode lower-casing every filter of the console uses, so that a filter and the text it
// searches are always lowered alike.
#include <string>
#include <string_view>

namespace tolvane::console {

// Full Unicode lower-casing (ß stays, İ becomes i and a combining dot); ill-formed bytes become U+FFFD.
[[nodiscard]] std::string lower_unicode(std::string_view text);

// Whether `filter`, lowered, occurs in `text`, lowered; an empty filter always matches.
[[nodiscard]] bool contains_lowered(std::string_view text, std::string_view filter);

}  // namespace tolvane::console
