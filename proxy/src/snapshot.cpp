/*
 * Maps listener kinds to and from their fixed words, and renders a certificate for logs by its
 * hostname alone.
 */
#include "tolvane/proxy/snapshot.hpp"

#include <ostream>

#include <fmt/format.h>

namespace tolvane::proxy {

std::string_view listener_kind_name(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::Public:
      return "public";
    case ListenerKind::Probe:
      return "probe";
    case ListenerKind::Tunnel:
      return "tunnel";
  }
  // Reached only by a value outside the three enumerators, which is then named "public".
  return "public";
}

// Matching is exact and case-sensitive: "Public" gives nullopt.
std::optional<ListenerKind> listener_kind_from_name(std::string_view name) {
  if (name == "public") return ListenerKind::Public;
  if (name == "probe") return ListenerKind::Probe;
  if (name == "tunnel") return ListenerKind::Tunnel;
  return std::nullopt;
}

// `{:?}` quotes and escapes the hostname.
std::string debug_string(const Certificate& certificate) {
  return fmt::format("Certificate {{ hostname: {:?}, .. }}", certificate.hostname);
}

std::ostream& operator<<(std::ostream& out, const Certificate& certificate) {
  return out << debug_string(certificate);
}

}  // namespace tolvane::proxy
