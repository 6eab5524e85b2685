/*
 * Turns the controller state into the text of its state file and back. Both directions pass
 * through StateRecord, a plain copy of the persistent members in which the outcomes and the
 * drained texts are wrapped in types of their own, so that each gets its own JSON form. Reading
 * builds a complete record first and moves it into a State only on success, so a caller gets a
 * whole state or an error.
 */
#include <utility>
#include <vector>

#include <tolvane/proxy-control/lib/state.hpp>

#include "message_kinds.hpp"

namespace tolvane::proxy_control {

constexpr auto json_kind(std::type_identity<Prepared>) {
  return json::record("Prepared", json::Unknown::Skip, json::field("token", &Prepared::token),
                      json::field("digest", &Prepared::digest), json::field("snapshot", &Prepared::snapshot));
}

// The stored response is read by the Response record shared with the messages, so a change to that
// record also changes which state files can be read.
constexpr auto json_kind(std::type_identity<Outcome>) {
  return json::record("Outcome", json::Unknown::Skip, json::field("digest", &Outcome::digest),
                      json::field("response", &Outcome::response));
}

namespace {

// The operation ids as member names: a decimal that fits 64 bits and nothing else, without leading zeros.
// A name given again replaces the earlier member.
struct OutcomeMap {
  std::map<std::uint64_t, Outcome> entries;
};

// Texts of finished drains: an array of strings, repeats collapsing, written in byte order.
struct DrainedSet {
  std::set<std::string> texts;
};

// The file's record; `State` adds the member that lives in memory only.
struct StateRecord {
  // `state_to_json` fills these members by position, so their order must match its initialiser.
  // The adjacent counters have one type, and swapping two of them would still compile.
  std::uint64_t epoch = 0;
  std::uint64_t accepted_generation = 0;
  std::uint64_t active_generation = 0;
  std::optional<std::string> digest;
  std::optional<json::Value> snapshot;
  std::optional<Prepared> prepared;
  std::uint64_t sequence = 0;
  std::uint64_t retired_operation = 0;
  OutcomeMap outcomes;
  DrainedSet drained;
};

// Accepts `0` and `42`, but not an empty name, `007`, `+7` or `-1`. Refusing leading zeros gives
// each id exactly one spelling, the one `std::to_string` writes.
std::optional<std::uint64_t> operation_id(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because the product could wrap round. With value
    // 1844674407370955161, digit 5 gives a bound of 1844674407370955161 and passes as the largest
    // 64-bit number; digit 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct OutcomeMapKind {
  [[nodiscard]] std::string expecting() const { return "a map"; }
  [[nodiscard]] json::Result<void> read(json::Input& in, OutcomeMap& out) const;
  [[nodiscard]] json::Result<void> write(json::Output& out, const OutcomeMap& map) const;
};
constexpr OutcomeMapKind json_kind(std::type_identity<OutcomeMap>) {
  return {};
}

struct DrainedSetKind {
  [[nodiscard]] std::string expecting() const { return "a sequence"; }
  // Reads into a vector first and lets the set drop repeats: `["b","a","b"]` becomes a, b and is
  // written back as `["a","b"]`. Order and repeats in the file carry no meaning.
  [[nodiscard]] json::Result<void> read(json::Input& in, DrainedSet& out) const {
    std::vector<std::string> texts;
    if (auto r = json::kind_of<std::vector<std::string>>().read(in, texts); !r) return r;
    out.texts.insert(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    return {};
  }
  [[nodiscard]] json::Result<void> write(json::Output& out, const DrainedSet& set) const {
    out.begin_array();
    for (const auto& text : set.texts)
      out.string(text);
    out.end_array();
    return {};
  }
};
constexpr DrainedSetKind json_kind(std::type_identity<DrainedSet>) {
  return {};
}

// Digest, snapshot and prepared may be absent and are then none; an absent `drained` is an empty
// set. The counters and `outcomes` are required, so a file without them is refused rather than
// read as a fresh state.
constexpr auto json_kind(std::type_identity<StateRecord>) {
  using json::Presence;
  return json::record("State", json::Unknown::Skip, json::field("epoch", &StateRecord::epoch),
                      json::field("accepted_generation", &StateRecord::accepted_generation),
                      json::field("active_generation", &StateRecord::active_generation),
                      json::field("digest", &StateRecord::digest, Presence::Optional),
                      json::field("snapshot", &StateRecord::snapshot, Presence::Optional),
                      json::field("prepared", &StateRecord::prepared, Presence::Optional),
                      json::field("sequence", &StateRecord::sequence),
                      json::field("retired_operation", &StateRecord::retired_operation),
                      json::field("outcomes", &StateRecord::outcomes),
                      json::field("drained", &StateRecord::drained, Presence::Defaulted));
}

json::Result<void> OutcomeMapKind::read(json::Input& in, OutcomeMap& out) const {
  auto token = in.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != json::Token::Object) return std::unexpected(in.invalid_type(expecting()));
  if (auto r = in.begin_object(); !r) return std::unexpected(std::move(r.error()));
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string name(**key);
    auto id = operation_id(name);
    if (!id) return std::unexpected(in.invalid_value("string " + json::string_text(name), "an operation id"));
    // A new Outcome for each member keeps values of an earlier one from carrying over.
    Outcome outcome;
    if (auto r = json::kind_of<Outcome>().read(in, outcome); !r) return r;
    // The last one wins: with `"7"` given twice, the second outcome stays. A malformed earlier one
    // still fails the read, since it is parsed before it is replaced.
    out.entries.insert_or_assign(*id, std::move(outcome));
  }
  return {};
}

// Members follow the numeric order of the map, so 9 comes before 10, whereas byte order of the
// names would put `10` first.
json::Result<void> OutcomeMapKind::write(json::Output& out, const OutcomeMap& map) const {
  out.begin_object();
  for (const auto& [id, outcome] : map.entries) {
    out.key(std::to_string(id));
    if (auto r = json::kind_of<Outcome>().write(out, outcome); !r) return r;
  }
  out.end_object();
  return {};
}

}  // namespace

// Copies the persistent members into the record and leaves the caller's state unchanged. A new
// member of State that must survive a restart has to be added to StateRecord, its `json_kind`,
// this initialiser and `state_from_json`.
std::string state_to_json(const State& state) {
  StateRecord record{state.epoch,
                     state.accepted_generation,
                     state.active_generation,
                     state.digest,
                     state.snapshot,
                     state.prepared,
                     state.sequence,
                     state.retired_operation,
                     {state.outcomes},
                     {state.drained}};
  return json::to_json(record).value_or(std::string());
}

json::Result<State> state_from_json(std::string_view text) {
  auto record = json::from_json<StateRecord>(text);
  if (!record) return std::unexpected(std::move(record.error()));
  // `recovery_health` is not assigned below and stays none, so a state that had it set does not
  // compare equal after a round trip.
  State state;
  state.epoch = record->epoch;
  state.accepted_generation = record->accepted_generation;
  state.active_generation = record->active_generation;
  state.digest = std::move(record->digest);
  state.snapshot = std::move(record->snapshot);
  state.prepared = std::move(record->prepared);
  state.sequence = record->sequence;
  state.retired_operation = record->retired_operation;
  state.outcomes = std::move(record->outcomes.entries);
  state.drained = std::move(record->drained.texts);
  return state;
}

}  // namespace tolvane::proxy_control
