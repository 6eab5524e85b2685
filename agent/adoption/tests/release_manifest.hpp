#pragma once
// A manifest whose command is a real release of the appliance "shop-1", and release checks that pass
// (the route and backup checks are the program's, tested where they live).

#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <tolvane/agent/lib/release.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/zor-proto/command.hpp>

#include "adoption_fixture.hpp"

namespace adoption_test {

inline const tolvane::agent::ReleaseChecks kPassingChecks{
    .routes_and_certificates = [](const tolvane::agent::Intent&) -> tolvane::agent::ReleaseResult<void> {
      return {};
    },
    .backup_settings = [](const tolvane::agent::TextMap&) -> tolvane::agent::ReleaseResult<void> {
      return {};
    },
    .is_backup_key = [](std::string_view) { return false; },
};

inline const std::string kValkeyCommand =
    R"(  commands { create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey" version: "8" image: "valkey:8" } })"
    "\n";

inline tolvane::agent::Manifest manifest_with_release(const std::string& extra_commands = kValkeyCommand) {
  tolvane::agent::Manifest m = valid_manifest();
  m.appliance = "shop-1";
  tolvane::v1::CommandEnvelope envelope;
  const std::string text = tolvane::harness::release_text(
      "legacy-release", tolvane::harness::base_release_commands() + extra_commands);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &envelope));
  const std::string bytes = tolvane::zor_proto::encode_command_envelope(envelope);
  m.command.assign(bytes.begin(), bytes.end());
  return m;
}

}  // namespace adoption_test
