#pragma once
// The checks of the ingress and backup modules handed to the release validation below them: the one set
// every caller of release validation uses (the session's command intake and the `admit` command alike).

#include <tolvane/agent/lib/release.hpp>

namespace tolvane::agent {

// The route and certificate check and the backup settings reader, for every caller of release validation.
[[nodiscard]] const ReleaseChecks& release_checks();

}  // namespace tolvane::agent
