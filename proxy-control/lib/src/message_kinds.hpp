/*
 * Maps the controller commands, the request and the response to JSON objects, each `json_kind`
 * overload tying member names to struct members. A request hands its `command` member to
 * CommandKind, which finds the tag and lets the record of the chosen kind handle the other
 * members. Requests and command records refuse unknown keys, while a response skips them. Command
 * words and the alternatives of `Command::value` are matched by position alone, so the two lists
 * must change together.
 */
#pragma once
// The JSON kinds of the controller records, shared by the messages and the state file (which stores
// responses inside its outcomes and reads them by the same rules).

#include <array>
#include <set>
#include <string>
#include <string_view>

#include <tolvane/json/input.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>

namespace tolvane::proxy_control {

// Word i names alternative i of `Command::value`, so `commit_snapshot` at index 5 selects the
// sixth alternative. Reading and writing share this table, so swapping two words whose records
// look alike would still round-trip while changing the meaning on the wire.
inline constexpr std::array<std::string_view, 11> kCommandTypes = {
    "hello",           "acquire_controller", "get_status",     "watch_status",     "prepare_snapshot",
    "commit_snapshot", "abort_prepared",     "drain_upstream", "get_drain_status", "stage_worker",
    "activate_worker"};

// The tag `type` is not listed as a field: CommandKind::read keeps it out of the held members,
// since Unknown::Refuse would otherwise reject it.
constexpr auto json_kind(std::type_identity<AcquireController>) {
  return json::record("AcquireController", json::Unknown::Refuse,
                      json::field("previous_epoch", &AcquireController::previous_epoch));
}
constexpr auto json_kind(std::type_identity<WatchStatus>) {
  return json::record("WatchStatus", json::Unknown::Refuse,
                      json::field("after_sequence", &WatchStatus::after_sequence));
}
constexpr auto json_kind(std::type_identity<PrepareSnapshot>) {
  return json::record("PrepareSnapshot", json::Unknown::Refuse,
                      json::field("digest", &PrepareSnapshot::digest),
                      json::field("snapshot", &PrepareSnapshot::snapshot));
}
// Commit, abort and activate all carry just a `token`, so only the tag tells them apart.
constexpr auto json_kind(std::type_identity<CommitSnapshot>) {
  return json::record("CommitSnapshot", json::Unknown::Refuse, json::field("token", &CommitSnapshot::token));
}
constexpr auto json_kind(std::type_identity<AbortPrepared>) {
  return json::record("AbortPrepared", json::Unknown::Refuse, json::field("token", &AbortPrepared::token));
}
constexpr auto json_kind(std::type_identity<DrainUpstream>) {
  return json::record("DrainUpstream", json::Unknown::Refuse,
                      json::field("incarnation", &DrainUpstream::incarnation));
}
constexpr auto json_kind(std::type_identity<StageWorker>) {
  return json::record("StageWorker", json::Unknown::Refuse, json::field("artifact", &StageWorker::artifact));
}
constexpr auto json_kind(std::type_identity<ActivateWorker>) {
  return json::record("ActivateWorker", json::Unknown::Refuse, json::field("token", &ActivateWorker::token));
}

// The command: an object tagged by "type" anywhere in it. Members are held as free values until the tag is
// known, then read by the kind's own record (strict) or dropped (kinds without fields).
struct CommandKind {
  [[nodiscard]] std::string expecting() const { return "internally tagged enum Command"; }
  [[nodiscard]] json::Result<void> read(json::Input& in, Command& out) const;
  [[nodiscard]] json::Result<void> write(json::Output& out, const Command& command) const;
};
constexpr CommandKind json_kind(std::type_identity<Command>) {
  return {};
}

// `minor` is the one member a request may leave out; it then reads as 0. Fields are written in the
// order listed here.
constexpr auto json_kind(std::type_identity<Request>) {
  using json::Presence;
  return json::record("Request", json::Unknown::Refuse, json::field("major", &Request::major),
                      json::field("minor", &Request::minor, Presence::Defaulted),
                      json::field("request_id", &Request::request_id),
                      json::field("controller_epoch", &Request::controller_epoch),
                      json::field("operation_id", &Request::operation_id),
                      json::field("expected_generation", &Request::expected_generation),
                      json::field("command", &Request::command));
}

// Unknown keys are skipped, so a response with added members still reads, but all six listed here
// must be present, `minor` included.
constexpr auto json_kind(std::type_identity<Response>) {
  return json::record("Response", json::Unknown::Skip, json::field("major", &Response::major),
                      json::field("minor", &Response::minor),
                      json::field("request_id", &Response::request_id), json::field("ok", &Response::ok),
                      json::field("code", &Response::code), json::field("result", &Response::result));
}

}  // namespace tolvane::proxy_control
