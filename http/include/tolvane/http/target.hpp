#pragma once
// The parts of a request target (RFC 9112 section 3.2) that serving, routing and forwarding read.
#include <string>
#include <string_view>

namespace tolvane::http {

struct TargetParts {
  // The scheme of an absolute-form target, in lower case ("http" of "HTTP://a/p"); else empty.
  std::string scheme;
  // The authority of an absolute-form target, or the whole of an authority-form one (as in CONNECT);
  // else empty.
  std::string authority;
  // The path without query or fragment: "/" for an absolute-form target with none, "*" for the
  // asterisk form, empty for the authority form.
  std::string path;
  // The path and query as received, or "/" when there is neither; "*" for the asterisk form.
  std::string path_and_query;
};
[[nodiscard]] TargetParts target_parts(std::string_view target);

}  // namespace tolvane::http
