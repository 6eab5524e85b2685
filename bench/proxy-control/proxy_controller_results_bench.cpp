// One status answer from the controller to the agent, as `proxy_publication_current` asks for it: the
// controller builds the status around the supervisor's runtime status, writes the response frame's text,
// and the agent reads it and makes its checks. `Typed` goes through the result records (both sides use the
// one field table), from the supervisor reading its workers' answers into their reports on; `ByKey` builds
// and reads the same answer as free objects by string keys, the way the three sides did before the
// records, for comparison. Both produce the same bytes.

#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>
#include <tolvane/proxy-control/lib/results.hpp>

namespace {

namespace pc = tolvane::proxy_control;
namespace json = tolvane::json;

// The supervisor's runtime status: a current worker serving two listeners with two certificates, and one
// retiring worker that no longer answers.
json::Value runtime_value() {
  return json::
      parse(R"({"current":{"pid":4242,"status":{"accepting":true,"active":{"c-1":2,"c-2":0},"certificates":[)"
            R"({"hostname":"shop.example","not_after":1800000000,"not_before":1700000000,"valid":true},)"
            R"({"hostname":"db.example","not_after":1800000000,"not_before":1700000000,"valid":true}],)"
            R"("connections":3,"generation":5,"listeners":[{"address":"0.0.0.0:5433","healthy":true},)"
            R"({"address":"0.0.0.0:8443","healthy":true}]},"worker_id":2},"generation":5,)"
            R"("retiring":[{"pid":null,"status":{"healthy":false},"worker_id":1}],"staged_token":null,)"
            R"("supervisor_replacement":"maintenance; orphan adoption not implemented"})")
          .value();
}

const std::string kDigest(64, 'd');

json::Value object_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members)
    object.insert_or_assign(key, value);
  return json::Value(std::move(object));
}

const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* value = object.find(key);
  return value == nullptr ? kNull : *value;
}

bool current_by_key(const json::Value& status) {
  const json::Value& worker = member(member(member(status, "runtime"), "current"), "status");
  const json::Array* reported = member(worker, "listeners").as_array();
  const bool healthy =
      reported != nullptr && std::any_of(reported->begin(), reported->end(), [](const json::Value& entry) {
        const std::string* address = member(entry, "address").as_string();
        return address != nullptr && *address == "0.0.0.0:8443" &&
               member(entry, "healthy") == json::Value(true);
      });
  const std::string* served = member(status, "digest").as_string();
  return healthy && served != nullptr && *served == kDigest &&
         member(status, "accepted_generation") == json::Value(5) &&
         member(status, "active_generation") == member(status, "accepted_generation") &&
         member(status, "recovery_health").is_null() && member(status, "prepared_token").is_null() &&
         member(worker, "accepting") == json::Value(true);
}

bool current_typed(const pc::ControllerStatus& status) {
  if (!status.runtime || !status.runtime->current) return false;
  const pc::WorkerReport& worker = status.runtime->current->status;
  const bool healthy = worker.listeners &&
                       std::any_of(worker.listeners->begin(), worker.listeners->end(), [](const auto& entry) {
                         return entry && entry->address == "0.0.0.0:8443" && entry->healthy == true;
                       });
  return healthy && status.digest == kDigest && status.accepted_generation == std::uint64_t{5} &&
         status.active_generation == status.accepted_generation && status.recovery_health.is_null() &&
         !status.prepared_token && worker.accepting == true;
}

void BM_StatusAnswerByKey(benchmark::State& bench) {
  const json::Value runtime = runtime_value();
  for (auto _ : bench) {
    json::Value status = object_of({{"accepted_generation", json::Value(5)},
                                    {"active_generation", json::Value(5)},
                                    {"boot_id", json::Value("4242-1700000000000000000")},
                                    {"controller_epoch", json::Value(7)},
                                    {"digest", json::Value(kDigest)},
                                    {"highest_operation", json::Value(1512)},
                                    {"prepared_token", json::Value()},
                                    {"recovery_health", json::Value()},
                                    {"retired_operation", json::Value(1000)},
                                    {"runtime", runtime},
                                    {"sequence", json::Value(900)}});
    const std::string text = pc::write_response_json(
        pc::Response{.request_id = 1, .ok = true, .code = "ok", .result = std::move(status)});
    auto read = pc::read_response_json(text);
    if (!read || !current_by_key(read->result)) bench.SkipWithError("not current");
  }
}

void BM_StatusAnswerTyped(benchmark::State& bench) {
  // What the workers answered, as the supervisor receives them; it reads each into its report.
  const json::Value runtime = runtime_value();
  const json::Value answer = member(member(runtime, "current"), "status");
  for (auto _ : bench) {
    pc::RuntimeStatus supervised{.generation = 5,
                                 .supervisor_replacement = "maintenance; orphan adoption not implemented"};
    supervised.current = pc::WorkerEntry{
        .pid = 4242,
        .status = pc::result_from_value<pc::WorkerReport>(answer).value_or(pc::WorkerReport{}),
        .worker_id = 2};
    supervised.retiring.push_back(pc::WorkerEntry{.status = {.healthy = false}, .worker_id = 1});
    const pc::ControllerStatus status{.accepted_generation = 5,
                                      .active_generation = 5,
                                      .boot_id = "4242-1700000000000000000",
                                      .controller_epoch = 7,
                                      .digest = kDigest,
                                      .highest_operation = 1512,
                                      .recovery_health = json::Value(),
                                      .retired_operation = 1000,
                                      .runtime = std::move(supervised),
                                      .sequence = 900};
    const std::string text = pc::write_response_json(
        pc::Response{.request_id = 1, .ok = true, .code = "ok", .result = pc::result_to_value(status)});
    auto read = pc::read_response_json(text);
    if (!read) bench.SkipWithError("unreadable");
    auto answer = pc::result_from_value<pc::ControllerStatus>(read->result);
    if (!answer || !current_typed(*answer)) bench.SkipWithError("not current");
  }
}

BENCHMARK(BM_StatusAnswerByKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusAnswerTyped)->Unit(benchmark::kMicrosecond);

}  // namespace
