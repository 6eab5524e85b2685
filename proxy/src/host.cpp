#include "tolvane/proxy/host.hpp"

namespace tolvane::proxy {
namespace {

constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names compared here are mostly in one case already: equal bytes settle it in one comparison.
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lower(c);
  return out;
}

bool validate_host_pattern(std::string_view text) {
  if (is_wildcard_pattern(text)) text.remove_prefix(2);
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_label_byte(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool host_matches(std::string_view pattern, std::string_view host) {
  if (is_wildcard_pattern(pattern)) {
    const std::string_view rest = pattern.substr(2);
    const std::size_t dot = host.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return eq_ignore_ascii_case(host.substr(dot + 1), rest);
  }
  return eq_ignore_ascii_case(pattern, host);
}

}  // namespace tolvane::proxy
