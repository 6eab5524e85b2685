/*
 * Checks the syntax of host patterns and matches hosts against exact or wildcard ones; matching
 * ignores ASCII case and does no syntax check of its own.
 */
#include "tolvane/proxy/host.hpp"

namespace tolvane::proxy {
namespace {

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool validate_host_pattern(std::string_view text) {
  if (is_wildcard_pattern(text)) text.remove_prefix(2);
  // The wildcard prefix is already cut off, so it does not count towards the 253 bytes.
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // The empty-label test also rejects leading, trailing and doubled dots, as in "a..b".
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
    // The wildcard stands for exactly one label: "*.example.com" matches "a.example.com", but
    // "a.b.example.com" leaves "b.example.com" and fails.
    return ascii_iequals(host.substr(dot + 1), rest);
  }
  return ascii_iequals(pattern, host);
}

}  // namespace tolvane::proxy
