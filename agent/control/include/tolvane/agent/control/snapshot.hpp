#pragma once
// The Snapshot document, the one JSON document from which the console draws most of its pages: setup
// state, connection status, network settings, containers and units, operations, the installed routes and
// certificates, the desired release, the proxy's status and the last backup. Parts that cannot be reached
// become data ({"state": "unavailable"}, null, {}); only a broken store, credential or intent fails it.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/control/unit_view.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>

namespace tolvane::agent {

// "enrolled" (the credential bundle's metadata reads), "pending" (the pending enrollment's does) or
// "unconfigured"; from file metadata only.
[[nodiscard]] std::string_view setup_state(const Config& config);

// {image, ports, environment_names, mounts, file_targets}: names only, never values or contents.
[[nodiscard]] json::Value app_view(const App& app);

// One row {file, expires_unix_seconds} per ".crt" file in name order: the not-after of the first
// certificate block, or null when there is none that reads.
[[nodiscard]] json::Array certificate_rows(const std::map<std::string, Bytes>& files);

// Builds the document. Blocking: run it on the blocking pool. Each internal failure goes through `report`
// once and ends the build.
[[nodiscard]] std::expected<json::Value, local_api::Status> build_local_snapshot(
    const ControlState& state, const FailureReporter& report);
[[nodiscard]] std::expected<json::Value, local_api::Status> build_local_snapshot(const ControlState& state);

// The refresher's build: the document is dropped; a failure is logged when it first occurs and again only
// when its cause changes or after a build that succeeded, so a lasting fault does not fill the log every
// few seconds.
[[nodiscard]] std::function<void()> refresher_build(ControlState state);

}  // namespace tolvane::agent
