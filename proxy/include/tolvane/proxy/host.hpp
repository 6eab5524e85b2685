#pragma once
// Host names and "*." wildcard patterns: the one definition of which patterns are valid and which host
// names a pattern matches. Routing, certificate choice and connection intake all use these, never a
// variant of their own.
#include <string>
#include <string_view>

#include <tolvane/platform/text.hpp>

namespace tolvane::proxy {

// Host names are compared and lowered in ASCII only (A-Z to a-z, no other folding), with the shared text
// routines.
using platform::ascii_iequals;
using platform::ascii_lowercase;

// A host name (labels of 1 to 63 ASCII letters, digits and '-', not beginning or ending with '-', 1 to 253
// bytes in all), optionally preceded by "*.".
bool validate_host_pattern(std::string_view text);

// "*.rest" matches a host whose first label is not empty and whose remainder after the first '.' equals
// rest ignoring ASCII case (exactly one extra label); any other pattern matches a host equal to it ignoring
// ASCII case.
bool host_matches(std::string_view pattern, std::string_view host);

// Either matches the other.
inline bool hosts_overlap(std::string_view a, std::string_view b) {
  return host_matches(a, b) || host_matches(b, a);
}

inline bool is_wildcard_pattern(std::string_view pattern) {
  return pattern.size() >= 2 && pattern[0] == '*' && pattern[1] == '.';
}

}  // namespace tolvane::proxy
