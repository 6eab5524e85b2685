#include "tolvane/proxy/snapshot.hpp"

#include <ostream>

#include <fmt/format.h>

namespace tolvane::proxy {

std::string_view listener_kind_name(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::public_:
      return "public";
    case ListenerKind::probe:
      return "probe";
    case ListenerKind::tunnel:
      return "tunnel";
  }
  return "public";
}

std::optional<ListenerKind> listener_kind_from_name(std::string_view name) {
  if (name == "public") return ListenerKind::public_;
  if (name == "probe") return ListenerKind::probe;
  if (name == "tunnel") return ListenerKind::tunnel;
  return std::nullopt;
}

std::string debug_string(const Certificate& certificate) {
  return fmt::format("Certificate {{ hostname: {:?}, .. }}", certificate.hostname);
}

std::ostream& operator<<(std::ostream& out, const Certificate& certificate) {
  return out << debug_string(certificate);
}

}  // namespace tolvane::proxy
