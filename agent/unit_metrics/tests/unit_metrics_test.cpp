// The unit history and events file, as a table of call sequences against a real state directory.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/unit_metrics/unit_metrics.hpp>
#include <tolvane/harness/harness.hpp>

namespace {

namespace agent = tolvane::agent;
namespace json = tolvane::json;
namespace harness = tolvane::harness;

// Text that does not parse fails the test but does not stop it; the caller goes on with a default
// value.
json::Value value_of(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// One update of the unit. The defaults describe a unit that stays the same, so a case names just
// the member it varies; the time is not here because the loop supplies it.
struct Call {
  std::string identity = "id-1";
  std::string sample = R"({"memory_bytes":1024,"cpu_cores":0.5,"pids":3})";
  std::string observed = R"({"running":true})";
};

// A case runs its calls in order against one state directory and one set of histories. `prepare`
// may put a file in place before the first call, and `check` looks at what the common comparisons
// cannot see; either may be null.
struct HistoryCase {
  std::string name;
  std::function<void(const std::filesystem::path& state_dir)> prepare;
  std::vector<Call> calls;
  // Of the last call's answer.
  std::size_t history;
  std::vector<std::string> descriptions;  // newest first
  bool durable;
  // Left unset where the sample itself is not the point; the comparison is then skipped.
  std::optional<std::string> current;  // compact JSON
  std::function<void(const std::filesystem::path& file, const json::Value& answer)> check;
};

// `make` gets the call's index, counted from 0, so a case can make successive calls differ.
std::vector<Call> repeated(std::size_t n, const std::function<Call(std::size_t)>& make) {
  std::vector<Call> calls;
  for (std::size_t i = 0; i < n; ++i)
    calls.push_back(make(i));
  return calls;
}

// Pads a valid document with trailing spaces, which JSON permits, to exactly `size` bytes. `size`
// must not be below the document's own length, or the unsigned subtraction wraps. Identity and
// state match the defaults of `Call`, so reading the file yields no event, while ignoring it
// yields a first observation.
std::string large_events_file(std::size_t size) {
  std::string text = R"({"events":[],"identity":"id-1","state":{"running":true}})";
  text.append(size - text.size(), ' ');
  return text;
}

TEST(UnitMetricsHistory, Cases) {
  const std::vector<HistoryCase> cases = {
      {"a first observation writes the file",
       nullptr,
       {Call{}},
       1,
       {"First observation"},
       true,
       R"({"cpu_cores":0.5,"memory_bytes":1024,"pids":3,"time_ms":1000})",
       [](const std::filesystem::path& file, const json::Value&) {
         // The whole text is compared, which also pins the compact form and the sorted order of
         // the keys.
         EXPECT_EQ(
             harness::read_file(file),
             R"({"events":[{"description":"First observation","state":{"running":true},"time_ms":1000}],)"
             R"("identity":"id-1","state":{"running":true}})");
       }},
      {"the same state again records nothing",
       nullptr,
       {Call{}, Call{}},
       2,
       {"First observation"},
       true,
       {},
       nullptr},
      {"a changed state",
       nullptr,
       {Call{}, Call{.observed = R"({"running":false})"}},
       2,
       {"State changed", "First observation"},
       true,
       {},
       nullptr},
      {"a new identity replaces the container and restarts the history",
       nullptr,
       {Call{}, Call{}, Call{.identity = "id-2"}},
       1,
       {"Container replaced", "First observation"},
       true,
       {},
       nullptr},
      {"CPU time over sample time gives the cores",
       nullptr,
       {Call{.sample = R"({"cpu_ns":1000,"sample_ns":5000})"},
        Call{.sample = R"({"cpu_ns":3000,"sample_ns":7000})"}},
       2,
       {"First observation"},
       true,
       R"({"cpu_cores":1.0,"cpu_ns":3000,"sample_ns":7000,"time_ms":1001})",
       nullptr},
      {"CPU time that went down keeps the runtime's figure",
       nullptr,
       {Call{.sample = R"({"cpu_ns":5000,"sample_ns":5000})"},
        Call{.sample = R"({"cpu_cores":0.25,"cpu_ns":3000,"sample_ns":7000})"}},
       2,
       {"First observation"},
       true,
       R"({"cpu_cores":0.25,"cpu_ns":3000,"sample_ns":7000,"time_ms":1001})",
       nullptr},
      {"a sample time that did not advance keeps the runtime's figure",
       nullptr,
       {Call{.sample = R"({"cpu_ns":1000,"sample_ns":5000})"},
        Call{.sample = R"({"cpu_cores":0.25,"cpu_ns":3000,"sample_ns":5000})"}},
       2,
       {"First observation"},
       true,
       R"({"cpu_cores":0.25,"cpu_ns":3000,"sample_ns":5000,"time_ms":1001})",
       nullptr},
      {"no statistics",
       nullptr,
       {Call{.sample = "null"}},
       1,
       {"First observation"},
       true,
       R"({"time_ms":1000})",
       nullptr},
      {"the 61st sample pushes out the first",
       nullptr,
       repeated(61, [](std::size_t) { return Call{}; }),
       60,
       {"First observation"},
       true,
       {},
       [](const std::filesystem::path&, const json::Value& answer) {
         // The 61 calls run at times 1000 to 1060; with the sample of 1000 gone, 1001 is the
         // oldest left.
         EXPECT_EQ(json::write_compact(*answer.find("history")->as_array()->front().find("time_ms")), "1001");
       }},
      {"the 101st event pushes out the oldest",
       nullptr,
       repeated(101, [](std::size_t i) { return Call{.observed = "{\"n\":" + std::to_string(i) + "}"}; }),
       60,
       std::vector<std::string>(100, "State changed"),
       true,
       {},
       [](const std::filesystem::path& file, const json::Value&) {
         // The states run from n = 0 to n = 100. The first observation was the oldest of the 101
         // events, which is why the expected descriptions are 100 state changes and nothing else.
         auto document = value_of(harness::read_file(file));
         EXPECT_EQ(document.find("events")->as_array()->size(), 100u);
         EXPECT_EQ(json::write_compact(*document.find("state")), R"({"n":100})");
       }},
      {"a file of 128 KiB is ignored",
       [](const std::filesystem::path& dir) {
         // One byte more than the largest size that is read, so the matching state inside goes
         // unseen.
         harness::write_file(agent::unit_events_path(dir, "postgres"), large_events_file(131072));
       },
       {Call{}},
       1,
       {"First observation"},
       true,
       {},
       nullptr},
      {"a file one byte smaller is read",
       [](const std::filesystem::path& dir) {
         harness::write_file(agent::unit_events_path(dir, "postgres"), large_events_file(131071));
       },
       {Call{}},
       1,
       {},
       true,
       {},
       [](const std::filesystem::path& file, const json::Value&) {
         // A rewrite would be compact and lose the padding, so an unchanged size shows that no
         // write took place.
         EXPECT_EQ(std::filesystem::file_size(file), 131071u);  // not rewritten
       }},
      {"a damaged file starts afresh",
       [](const std::filesystem::path& dir) {
         // Valid JSON, but `events` is an object where an array is needed.
         harness::write_file(agent::unit_events_path(dir, "postgres"), R"({"events":{}})");
       },
       {Call{}},
       1,
       {"First observation"},
       true,
       {},
       nullptr},
      {"members of the file's own are kept",
       [](const std::filesystem::path& dir) {
         // The state equals the observed one and just the identity differs, so the identity alone
         // must cause the event.
         harness::write_file(agent::unit_events_path(dir, "postgres"),
                             R"({"events":[],"identity":"id-0","note":[1],"state":{"running":true}})");
       },
       {Call{}},
       1,
       {"Container replaced"},
       true,
       {},
       [](const std::filesystem::path& file, const json::Value&) {
         // The rewrite starts from the parsed document, so a member the code does not know
         // survives it.
         EXPECT_EQ(json::write_compact(*value_of(harness::read_file(file)).find("note")), "[1]");
       }},
      {"a directory at the events path",
       [](const std::filesystem::path& dir) {
         // A directory that is not empty can be neither read as the file nor replaced by it. Both
         // calls therefore start from a fresh document and report a first observation, while the
         // history in memory still grows to two.
         std::filesystem::create_directories(agent::unit_events_path(dir, "postgres") / "x");
       },
       {Call{}, Call{}},
       2,
       {"First observation"},
       false,
       {},
       nullptr},
  };
  for (const HistoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    if (c.prepare) c.prepare(dir.path());
    agent::UnitHistories histories;
    json::Value answer;
    // Calls are stamped 1000, 1001 and so on, which is where the `time_ms` values in the table
    // come from.
    std::uint64_t now = 1000;
    for (const Call& call : c.calls)
      answer = agent::update_unit_metrics_history(histories, dir.path(), "postgres", call.identity,
                                                  value_of(call.sample), value_of(call.observed), now++);
    // A failure here ends the whole test, not just this case, because the lines below dereference
    // members of the answer.
    ASSERT_NE(answer.as_object(), nullptr);
    EXPECT_EQ(answer.find("history")->as_array()->size(), c.history);
    std::vector<std::string> descriptions;
    for (const json::Value& event : *answer.find("events")->as_array())
      descriptions.push_back(*event.find("description")->as_string());
    EXPECT_EQ(descriptions, c.descriptions);
    EXPECT_EQ(answer.find("events_durable")->as_bool(), c.durable);
    // `now` has already moved past the last call.
    EXPECT_EQ(answer.find("sampled_ms")->as_u64(), now - 1);
    EXPECT_EQ(*answer.find("observed"), value_of(c.calls.back().observed));
    if (c.current) {
      EXPECT_EQ(json::write_compact(*answer.find("current")), *c.current);
    }
    // The derived share and the time stamp must be in the stored sample too, not just in the
    // answer's `current`.
    EXPECT_EQ(answer.find("history")->as_array()->back(), *answer.find("current"));
    if (c.check) {
      c.check(agent::unit_events_path(dir.path(), "postgres"), answer);
    }
  }
}

// After a restart the first build compares against the file: an unchanged unit records nothing new.
TEST(UnitMetricsHistory, AFreshProcessReadsTheRecordedState) {
  harness::TempDir dir;
  {
    // The histories die with this scope, leaving the events file as the sole link to the second
    // round.
    agent::UnitHistories first;
    (void)agent::update_unit_metrics_history(first, dir.path(), "app-a", "c1", json::Value(), value_of("{}"),
                                             5);
  }
  agent::UnitHistories second;
  auto answer =
      agent::update_unit_metrics_history(second, dir.path(), "app-a", "c1", json::Value(), value_of("{}"), 9);
  // One event means that the second round found the state and identity in the file and added
  // nothing.
  EXPECT_EQ(answer.find("events")->as_array()->size(), 1u);
  // The samples are not in the file, so the history begins again with the new one.
  EXPECT_EQ(answer.find("history")->as_array()->size(), 1u);
}

}  // namespace
