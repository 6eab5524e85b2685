// The one place that joins release validation to the modules whose checks it runs.
#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/agent/bootstrap/release_checks.hpp>
#include <tolvane/agent/proxy/route_validation.hpp>

namespace tolvane::agent {

const ReleaseChecks& release_checks() {
  static constexpr ReleaseChecks kChecks{
      .routes_and_certificates =
          [](const Intent& intent) { return validate_routes_and_certificates(intent); },
      .backup_settings = &check_backup_settings,
      .is_backup_key = &is_backup_config_key,
  };
  return kChecks;
}

}  // namespace tolvane::agent
