// The JSON forms of the rollout records: slots as "A" or "B", phases by name, and the rollout record
// {"active":…,"candidate":…,"phase":…}.
#pragma once

#include <string>
#include <string_view>

#include <tolvane/appliance/rollout.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::appliance {

// The std::type_identity argument carries only a type, so an overload is chosen without a Slot
// value. Its template argument lives in this namespace, which lets argument-dependent lookup find
// the overload from other namespaces.
constexpr auto json_kind(std::type_identity<Slot>) {
  return json::unit_enum<Slot>("Slot", {{Slot::A, "A"}, {Slot::B, "B"}});
}

// The texts must stay equal to kPhaseNames in rollout.cpp, because phase_name promises the JSON
// text. A new phase needs an entry here as well as in both of those tables.
constexpr auto json_kind(std::type_identity<Phase>) {
  return json::unit_enum<Phase>("Phase", {
                                             {Phase::Accepted, "Accepted"},
                                             {Phase::Pulling, "Pulling"},
                                             {Phase::Starting, "Starting"},
                                             {Phase::WaitingReady, "WaitingReady"},
                                             {Phase::Switching, "Switching"},
                                             {Phase::RetiringOld, "RetiringOld"},
                                             {Phase::CleaningCandidate, "CleaningCandidate"},
                                             {Phase::Completed, "Completed"},
                                             {Phase::Failed, "Failed"},
                                             {Phase::RecoveryRequired, "RecoveryRequired"},
                                         });
}

// Nothing here relates the two slots, so a record with "A" for both fits the description;
// advance_rollout and plan_rollout_step deal with that case themselves.
constexpr auto json_kind(std::type_identity<Rollout>) {
  return json::record<Rollout>("Rollout", json::Unknown::Skip, json::field("active", &Rollout::active),
                               json::field("candidate", &Rollout::candidate),
                               json::field("phase", &Rollout::phase));
}

[[nodiscard]] std::string serialize_rollout(const Rollout& rollout);
[[nodiscard]] json::Result<Rollout> deserialize_rollout(std::string_view text);

}  // namespace tolvane::appliance
