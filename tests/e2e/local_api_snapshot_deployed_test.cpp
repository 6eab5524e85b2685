// The Snapshot of a real appliance, asked through the agent's pipe: `tolvane-agent serve` carries the
// control plane's releases out against the wslc stand-in and the real proxy service, and the document is
// compared as compact JSON with what changes from run to run (times, ids, ports, counters) masked. The
// read-only cases share one deployed appliance; the cases that change it deploy their own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/json/json.hpp>

#include "served_appliance.hpp"

namespace tolvane::e2e::snapshot_deployed {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The Python client that makes the Snapshot call. The path is joined from two adjacent literals,
// so the macro must expand to a string literal, and the source tree must still be in place when
// the tests run.
const std::string kCalls = TOLVANE_SOURCE_DIR "/local-api/tests/clients/grpc_calls.py";

// Members whose values are times or ids wherever they appear.
const std::set<std::string, std::less<>> kMaskedKeys = {
    "time_ms",  "sampled_ms", "phase_started_unix_ms", "operation_id",
    "identity", "address",    "tolvane.incarnation"};

// Walks the whole tree and replaces a masked member outright, without looking inside it. A null
// member keeps its null, so the comparison still tells "no value" from "some value":
// {"time_ms":5,"address":null} becomes {"time_ms":"<time_ms>","address":null}.
void mask_keys(json::Value& value) {
  // Numbers, strings, booleans and nulls match neither branch, which is where the recursion ends.
  if (json::Object* object = value.as_object()) {
    for (auto& [key, member] : *object) {
      if (kMaskedKeys.contains(key) && !member.is_null())
        member = json::Value("<" + key + ">");
      else
        mask_keys(member);
    }
  } else if (json::Array* array = value.as_array()) {
    // Elements carry no key, so an array is never masked itself here; only objects somewhere
    // inside it can be.
    for (json::Value& element : *array)
      mask_keys(element);
  }
}

// Each member of an object stands as "*": which members there are, not what they hold.
void members_only(json::Value& value) {
  // Null members become "*" too and nested values disappear: {"image":"x","ports":[1,2]} becomes
  // {"image":"*","ports":"*"}. A value that is not an object is left as it is.
  if (json::Object* object = value.as_object())
    for (auto& [key, member] : *object)
      member = json::Value("*");
}

// Replaces one member, null or not, but never adds it. A member that is missing from the document
// therefore stays missing and still fails the comparison with the golden text.
void mask(json::Value& parent, std::string_view key, std::string_view as) {
  if (json::Value* member = parent.find(key)) *member = json::Value(as);
}

// The documents, masked as `masked` does.
const std::string kGoldenEnrolled =
    R"({"backups":{},"containers":[{"name":"app-a","running":false},{"name":"app-b","running":false},)"
    R"({"name":"postgres","running":false}],"network":"<network>","operations":{"last_completed":null,)"
    R"("last_finished":null,"latest":null,"local":[],"pending":null},"proxy":{"accepted_generation":"*",)"
    R"("active_generation":"*","boot_id":"*","controller_epoch":"*","digest":"*","highest_operation":"*",)"
    R"("prepared_token":"*","recovery_health":"*","retired_operation":"*","runtime":"*","sequence":"*"},)"
    R"("routes":{},"setup":{"defaults":{"appliance":"shop-1","bootstrap_endpoint":"<bootstrap>",)"
    R"("cluster_id":"unconfigured","endpoint":"<simulator>"},"state":"enrolled"},)"
    R"("units":{"app-a":{"current":"<current>","events":"<events>","events_durable":true,)"
    R"("history":"<history>","observed":{"exit_code":null,"oom_killed":null,"operation_phase":null,)"
    R"("ready":null,"restart_count":null,"role":"Inactive / unknown","running":false,"serving":false,)"
    R"("started_at":null},"sampled_ms":"<sampled_ms>"},"app-b":{"current":"<current>","events":"<events>",)"
    R"("events_durable":true,"history":"<history>","observed":{"exit_code":null,"oom_killed":null,)"
    R"("operation_phase":null,"ready":null,"restart_count":null,"role":"Inactive / unknown",)"
    R"("running":false,"serving":false,"started_at":null},"sampled_ms":"<sampled_ms>"},)"
    R"("postgres":{"current":"<current>","events":"<events>","events_durable":true,"history":"<history>",)"
    R"("observed":{"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":null,)"
    R"("restart_count":null,"role":"Infrastructure","running":false,"serving":false,"started_at":null},)"
    R"("sampled_ms":"<sampled_ms>"}},"version":"<version>","zor":{"proxy_metrics":"*"}})";
// After release r1 without Valkey. The last completed, last finished and latest operation are all
// r1 here, and app-a runs and serves while app-b stays stopped. The journal's rollout reads active
// B, candidate A even though it is completed, with app-a as the serving unit.
const std::string kGoldenDeployed =
    R"({"backups":{},"certificates":[],"containers":[{"address":"<address>",)"
    R"("config":{"environment_names":"*","image":"*","mounts":"*","ports":"*","running":"*","secrets":"*"},)"
    R"("identity":"<identity>",)"
    R"("image":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("labels":{"tolvane.incarnation":"<tolvane.incarnation>","tolvane.readiness-port":"8080",)"
    R"("tolvane.release":"r1"},"name":"app-a","running":true},{"name":"app-b","running":false},)"
    R"({"address":"<address>","config":{"environment_names":"*","image":"*","mounts":"*","ports":"*",)"
    R"("running":"*","secrets":"*"},"identity":"<identity>",)"
    R"("image":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("labels":{"tolvane.incarnation":"<tolvane.incarnation>","tolvane.readiness-port":"5432",)"
    R"("tolvane.release":"persistent"},"name":"postgres","running":true}],)"
    R"("desired":{"app":{"environment_names":[],"file_targets":[],"image":"registry.test/shop/web:1",)"
    R"("mounts":{},"ports":[8080]},"databases":[{"engine":"postgres","image":"postgres:15",)"
    R"("name":"postgres"}],"revision":"r1"},"network":"<network>",)"
    R"("operations":{"last_completed":{"journal":{"error_code":"","failure_stage":"","initial":true,)"
    R"("operation_id":"<operation_id>","phase_started_unix_ms":"<phase_started_unix_ms>","postgres":null,)"
    R"("resolved_images":{"app":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("postgres":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},)"
    R"("revision":"r1","rollout":{"active":"B","candidate":"A","phase":"Completed"}},)"
    R"("operation_id":"<operation_id>","phase":"completed"},"last_finished":{"journal":{"error_code":"",)"
    R"("failure_stage":"","initial":true,"operation_id":"<operation_id>",)"
    R"("phase_started_unix_ms":"<phase_started_unix_ms>","postgres":null,)"
    R"("resolved_images":{"app":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("postgres":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},)"
    R"("revision":"r1","rollout":{"active":"B","candidate":"A","phase":"Completed"}},)"
    R"("operation_id":"<operation_id>","phase":"completed"},"latest":{"journal":{"error_code":"",)"
    R"("failure_stage":"","initial":true,"operation_id":"<operation_id>",)"
    R"("phase_started_unix_ms":"<phase_started_unix_ms>","postgres":null,)"
    R"("resolved_images":{"app":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("postgres":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},)"
    R"("revision":"r1","rollout":{"active":"B","candidate":"A","phase":"Completed"}},)"
    R"("operation_id":"<operation_id>","phase":"completed"},"local":[],"pending":null},)"
    R"("proxy":{"accepted_generation":"*","active_generation":"*","boot_id":"*","controller_epoch":"*",)"
    R"("digest":"*","highest_operation":"*","prepared_token":"*","recovery_health":"*",)"
    R"("retired_operation":"*","runtime":"*","sequence":"*"},"routes":{"domains":["shop.example"],)"
    R"("listeners":["<public>"],"listeners_complete":true,"probe_url":"<probe>"},)"
    R"("setup":{"defaults":{"appliance":"shop-1","bootstrap_endpoint":"<bootstrap>",)"
    R"("cluster_id":"unconfigured","endpoint":"<simulator>"},"state":"enrolled"},)"
    R"("units":{"app-a":{"current":"<current>","events":"<events>","events_durable":true,)"
    R"("history":"<history>","observed":{"exit_code":null,"oom_killed":null,"operation_phase":null,)"
    R"("ready":true,"restart_count":null,"role":"Active","running":true,"serving":true,"started_at":null},)"
    R"("sampled_ms":"<sampled_ms>"},"app-b":{"current":"<current>","events":"<events>",)"
    R"("events_durable":true,"history":"<history>","observed":{"exit_code":null,"oom_killed":null,)"
    R"("operation_phase":null,"ready":null,"restart_count":null,"role":"Inactive / unknown",)"
    R"("running":false,"serving":false,"started_at":null},"sampled_ms":"<sampled_ms>"},)"
    R"("postgres":{"current":"<current>","events":"<events>","events_durable":true,"history":"<history>",)"
    R"("observed":{"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":null,)"
    R"("restart_count":null,"role":"Infrastructure","running":true,"serving":false,"started_at":null},)"
    R"("sampled_ms":"<sampled_ms>"}},"version":"<version>","zor":{"proxy_metrics":"*"}})";
// After r2 failed on top of r1. The desired state and the last finished and latest operations name
// r2, which stopped in the pulling stage with no resolved images. The last completed operation and
// the running containers still belong to r1.
const std::string kGoldenFailed =
    R"({"backups":{},"certificates":[],"containers":[{"address":"<address>",)"
    R"("config":{"environment_names":"*","image":"*","mounts":"*","ports":"*","running":"*","secrets":"*"},)"
    R"("identity":"<identity>",)"
    R"("image":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("labels":{"tolvane.incarnation":"<tolvane.incarnation>","tolvane.readiness-port":"8080",)"
    R"("tolvane.release":"r1"},"name":"app-a","running":true},{"name":"app-b","running":false},)"
    R"({"address":"<address>","config":{"environment_names":"*","image":"*","mounts":"*","ports":"*",)"
    R"("running":"*","secrets":"*"},"identity":"<identity>",)"
    R"("image":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("labels":{"tolvane.incarnation":"<tolvane.incarnation>","tolvane.readiness-port":"5432",)"
    R"("tolvane.release":"persistent"},"name":"postgres","running":true}],)"
    R"("desired":{"app":{"environment_names":[],"file_targets":[],"image":"registry.test/shop/web:missing",)"
    R"("mounts":{},"ports":[8080]},"databases":[{"engine":"postgres","image":"postgres:15",)"
    R"("name":"postgres"}],"revision":"r2"},"network":"<network>",)"
    R"("operations":{"last_completed":{"journal":{"error_code":"","failure_stage":"","initial":true,)"
    R"("operation_id":"<operation_id>","phase_started_unix_ms":"<phase_started_unix_ms>","postgres":null,)"
    R"("resolved_images":{"app":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("postgres":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},)"
    R"("revision":"r1","rollout":{"active":"B","candidate":"A","phase":"Completed"}},)"
    R"("operation_id":"<operation_id>","phase":"completed"},)"
    R"("last_finished":{"journal":{"error_code":"host-effect-failed","failure_stage":"pulling",)"
    R"("initial":false,"operation_id":"<operation_id>","phase_started_unix_ms":"<phase_started_unix_ms>",)"
    R"("postgres":null,"resolved_images":{},"revision":"r2","rollout":{"active":"A","candidate":"B",)"
    R"("phase":"Failed"}},"operation_id":"<operation_id>","phase":"failed"},)"
    R"("latest":{"journal":{"error_code":"host-effect-failed","failure_stage":"pulling","initial":false,)"
    R"("operation_id":"<operation_id>","phase_started_unix_ms":"<phase_started_unix_ms>","postgres":null,)"
    R"("resolved_images":{},"revision":"r2","rollout":{"active":"A","candidate":"B","phase":"Failed"}},)"
    R"("operation_id":"<operation_id>","phase":"failed"},"local":[],"pending":null},)"
    R"("proxy":{"accepted_generation":"*","active_generation":"*","boot_id":"*","controller_epoch":"*",)"
    R"("digest":"*","highest_operation":"*","prepared_token":"*","recovery_health":"*",)"
    R"("retired_operation":"*","runtime":"*","sequence":"*"},"routes":{"domains":["shop.example"],)"
    R"("listeners":["<public>"],"listeners_complete":true,"probe_url":"<probe>"},)"
    R"("setup":{"defaults":{"appliance":"shop-1","bootstrap_endpoint":"<bootstrap>",)"
    R"("cluster_id":"unconfigured","endpoint":"<simulator>"},"state":"enrolled"},)"
    R"("units":{"app-a":{"current":"<current>","events":"<events>","events_durable":true,)"
    R"("history":"<history>","observed":{"exit_code":null,"oom_killed":null,"operation_phase":null,)"
    R"("ready":true,"restart_count":null,"role":"Active","running":true,"serving":true,"started_at":null},)"
    R"("sampled_ms":"<sampled_ms>"},"app-b":{"current":"<current>","events":"<events>",)"
    R"("events_durable":true,"history":"<history>","observed":{"exit_code":null,"oom_killed":null,)"
    R"("operation_phase":null,"ready":null,"restart_count":null,"role":"Inactive / unknown",)"
    R"("running":false,"serving":false,"started_at":null},"sampled_ms":"<sampled_ms>"},)"
    R"("postgres":{"current":"<current>","events":"<events>","events_durable":true,"history":"<history>",)"
    R"("observed":{"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":null,)"
    R"("restart_count":null,"role":"Infrastructure","running":true,"serving":false,"started_at":null},)"
    R"("sampled_ms":"<sampled_ms>"}},"version":"<version>","zor":{"proxy_metrics":"*"}})";
// The deployed document with Valkey added. The database is called "valkey" in the desired state
// and in the resolved images, but its container and its unit are called "redis"; look for both
// names when changing this text.
const std::string kGoldenValkey =
    R"({"backups":{},"certificates":[],"containers":[{"address":"<address>",)"
    R"("config":{"environment_names":"*","image":"*","mounts":"*","ports":"*","running":"*","secrets":"*"},)"
    R"("identity":"<identity>",)"
    R"("image":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("labels":{"tolvane.incarnation":"<tolvane.incarnation>","tolvane.readiness-port":"8080",)"
    R"("tolvane.release":"r1"},"name":"app-a","running":true},{"name":"app-b","running":false},)"
    R"({"address":"<address>","config":{"environment_names":"*","image":"*","mounts":"*","ports":"*",)"
    R"("running":"*","secrets":"*"},"identity":"<identity>",)"
    R"("image":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("labels":{"tolvane.incarnation":"<tolvane.incarnation>","tolvane.readiness-port":"5432",)"
    R"("tolvane.release":"persistent"},"name":"postgres","running":true},{"address":"<address>",)"
    R"("config":{"environment_names":"*","image":"*","mounts":"*","ports":"*","running":"*","secrets":"*"},)"
    R"("identity":"<identity>",)"
    R"("image":"docker.io/valkey/valkey@sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
    R"("labels":{"tolvane.incarnation":"<tolvane.incarnation>","tolvane.readiness-port":"6379",)"
    R"("tolvane.release":"persistent"},"name":"redis","running":true}],)"
    R"("desired":{"app":{"environment_names":[],"file_targets":[],"image":"registry.test/shop/web:1",)"
    R"("mounts":{},"ports":[8080]},"databases":[{"engine":"postgres","image":"postgres:15",)"
    R"("name":"postgres"},{"engine":"valkey","image":"valkey/valkey:8","name":"valkey"}],"revision":"r1"},)"
    R"("network":"<network>","operations":{"last_completed":{"journal":{"error_code":"","failure_stage":"",)"
    R"("initial":true,"operation_id":"<operation_id>","phase_started_unix_ms":"<phase_started_unix_ms>",)"
    R"("postgres":null,)"
    R"("resolved_images":{"app":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("postgres":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("valkey":"docker.io/valkey/valkey@sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"},)"
    R"("revision":"r1","rollout":{"active":"B","candidate":"A","phase":"Completed"}},)"
    R"("operation_id":"<operation_id>","phase":"completed"},"last_finished":{"journal":{"error_code":"",)"
    R"("failure_stage":"","initial":true,"operation_id":"<operation_id>",)"
    R"("phase_started_unix_ms":"<phase_started_unix_ms>","postgres":null,)"
    R"("resolved_images":{"app":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("postgres":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("valkey":"docker.io/valkey/valkey@sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"},)"
    R"("revision":"r1","rollout":{"active":"B","candidate":"A","phase":"Completed"}},)"
    R"("operation_id":"<operation_id>","phase":"completed"},"latest":{"journal":{"error_code":"",)"
    R"("failure_stage":"","initial":true,"operation_id":"<operation_id>",)"
    R"("phase_started_unix_ms":"<phase_started_unix_ms>","postgres":null,)"
    R"("resolved_images":{"app":"registry.test/shop/web@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("postgres":"docker.io/library/postgres@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("valkey":"docker.io/valkey/valkey@sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"},)"
    R"("revision":"r1","rollout":{"active":"B","candidate":"A","phase":"Completed"}},)"
    R"("operation_id":"<operation_id>","phase":"completed"},"local":[],"pending":null},)"
    R"("proxy":{"accepted_generation":"*","active_generation":"*","boot_id":"*","controller_epoch":"*",)"
    R"("digest":"*","highest_operation":"*","prepared_token":"*","recovery_health":"*",)"
    R"("retired_operation":"*","runtime":"*","sequence":"*"},"routes":{"domains":["shop.example"],)"
    R"("listeners":["<public>"],"listeners_complete":true,"probe_url":"<probe>"},)"
    R"("setup":{"defaults":{"appliance":"shop-1","bootstrap_endpoint":"<bootstrap>",)"
    R"("cluster_id":"unconfigured","endpoint":"<simulator>"},"state":"enrolled"},)"
    R"("units":{"app-a":{"current":"<current>","events":"<events>","events_durable":true,)"
    R"("history":"<history>","observed":{"exit_code":null,"oom_killed":null,"operation_phase":null,)"
    R"("ready":true,"restart_count":null,"role":"Active","running":true,"serving":true,"started_at":null},)"
    R"("sampled_ms":"<sampled_ms>"},"app-b":{"current":"<current>","events":"<events>",)"
    R"("events_durable":true,"history":"<history>","observed":{"exit_code":null,"oom_killed":null,)"
    R"("operation_phase":null,"ready":null,"restart_count":null,"role":"Inactive / unknown",)"
    R"("running":false,"serving":false,"started_at":null},"sampled_ms":"<sampled_ms>"},)"
    R"("postgres":{"current":"<current>","events":"<events>","events_durable":true,"history":"<history>",)"
    R"("observed":{"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":null,)"
    R"("restart_count":null,"role":"Infrastructure","running":true,"serving":false,"started_at":null},)"
    R"("sampled_ms":"<sampled_ms>"},"redis":{"current":"<current>","events":"<events>",)"
    R"("events_durable":true,"history":"<history>","observed":{"exit_code":null,"oom_killed":null,)"
    R"("operation_phase":null,"ready":null,"restart_count":null,"role":"Infrastructure","running":true,)"
    R"("serving":false,"started_at":null},"sampled_ms":"<sampled_ms>"}},"version":"<version>",)"
    R"("zor":{"proxy_metrics":"*"}})";

// The helpers the cases share. A document is fetched by try_snapshot, awaited by snapshot_until
// with answered or settled as the condition, and turned into comparable text by masked; release
// and manual_domain write what is sent to the control plane.
struct SnapshotAppliance : ServedAppliance {
  SnapshotAppliance() : ServedAppliance("tv-snapshot") {}

  // One Snapshot over the pipe: its document, or null and why.
  json::Value try_snapshot(std::string& why) {
    // The call is made by a separate program, so each Snapshot goes through the real socket as an
    // outside client's would, and the document comes back on its standard output.
    auto call = harness::run_program(
        {"/usr/bin/python3", kCalls, "--json", socket.string(), "/tolvane.local.v1.Control/Snapshot"},
        options);
    // A failed call is reported through `why` and a null value, not as a test failure, so that
    // snapshot_until can simply ask again.
    if (call.exit_code != 0) {
      why = "Snapshot: " + call.err;
      return nullptr;
    }
    // Cuts the trailing newlines: for "{}\n\n" the last other character is at 1, so two characters
    // are kept. With empty output find_last_not_of gives npos, and npos + 1 wraps to 0, which
    // leaves an empty text for the parser.
    auto document = json::parse(call.out.substr(0, call.out.find_last_not_of('\n') + 1));
    // Insisting on an object keeps the null return value unambiguous: a reply that is a JSON null
    // is refused here as well, so null from this method means failure.
    if (!document || !document->as_object()) {
      // Only the first 200 bytes are quoted, to keep a failure message readable when the reply is
      // long.
      why = "Snapshot answered no JSON object: " + call.out.substr(0, 200);
      return nullptr;
    }
    // The move is spelled out because the returned expression is not a plain local variable;
    // without it the whole document would be copied.
    return std::move(*document);
  }
  // One attempt, with no waiting. The failure it adds is not fatal, so the caller goes on with a
  // null value and has to check for it before reading members.
  json::Value snapshot() {
    std::string why;
    json::Value document = try_snapshot(why);
    if (document.is_null()) ADD_FAILURE() << why;
    return document;
  }

  // Asks until `done` holds of a document (the unit view is up to 5 s old), and returns the last one.
  json::Value snapshot_until(const std::function<bool(const json::Value&)>& done,
                             seconds within = seconds(60)) {
    // Both are declared outside the condition so that the outcome of the final attempt survives
    // it, for the message and for the return value.
    json::Value last;
    std::string why;
    // Running out of time adds a non-fatal failure. The caller then receives the last answer,
    // which may be null or may be a document that never met the condition.
    if (!harness::wait_until(
            [&] {
              // A failed call counts as "not yet". The null check comes before `done`, because
              // conditions such as settled read members without expecting a null document.
              last = try_snapshot(why);
              return !last.is_null() && done(last);
            },
            within))
      ADD_FAILURE() << "the Snapshot never showed what was awaited; last:\n"
                    << (last.is_null() ? why : json::write_compact(last));
    // Returning the very document that met the condition matters: a fresh Snapshot could already
    // show a later state than the one awaited.
    return last;
  }

  // Once the runtime answered every row and every unit was observed with it (a busy runtime can outlast
  // a command's 2 s, and the unit view is up to 5 s old).
  static bool answered(const json::Value& document) {
    // A missing or wrongly typed section means "not yet" instead of a crash, so this can be asked
    // of any document.
    const json::Value* units = document.find("units");
    const json::Value* rows = document.find("containers");
    if (!units || !units->as_object() || !rows || !rows->as_array()) return false;
    // Only the presence of "running" counts, not its value: the stopped app-b has a row with false
    // and is accepted.
    for (const json::Value& row : *rows->as_array())
      if (!row.find("running")) return false;
    // Here the member has to hold a boolean. The test is whether there is one, not whether it is
    // true: a stopped unit with false passes, while a null, meaning not observed yet, keeps the
    // wait going.
    for (const auto& [name, unit] : *units->as_object()) {
      const json::Value* observed = unit.find("observed");
      if (!observed || !observed->find("running")->as_bool()) return false;
    }
    // This already holds before any release, when every container is reported as not running,
    // which makes it the condition to use on an appliance with nothing deployed.
    return true;
  }
  // Once the unit view has settled after a rollout: answered, every unit observed with the document's
  // own pending phase, and app-a serving the route.
  static bool settled(const json::Value& document) {
    // This goes first because it establishes that "units" is an object and that each unit has an
    // "observed" member; the loop below dereferences both without checking.
    if (!answered(document)) return false;
    // With no operation under way "pending" is null and has no phase to find, so `phase` stays a
    // null pointer and the comparison below uses the null value instead.
    const json::Value* pending = document.find("operations")->find("pending");
    const json::Value* phase = pending ? pending->find("phase") : nullptr;
    // A default value is JSON null, which is what a unit's "operation_phase" holds when no
    // operation is pending.
    const json::Value no_phase;
    for (const auto& [name, unit] : *document.find("units")->as_object()) {
      const json::Value* observed = unit.find("observed");
      // The unit view lags behind the operations, so the two can disagree for a few seconds after
      // a rollout. If "pending" is already null while a unit still carries a phase, the document
      // mixes two moments and is not accepted.
      if (*observed->find("operation_phase") != (phase ? *phase : no_phase)) return false;
      // Anything but true fails, null included. Before a release nothing serves, so settled would
      // never hold there.
      if (name == "app-a" && observed->find("serving")->as_bool() != true) return false;
    }
    return true;
  }

  // The document as compact text with what changes from run to run masked: the times and ids, the
  // ports the test chose, the counters, the host's network view, the build's version, the connection
  // state, the proxy's status and the container descriptions (their members only), and of each unit its
  // samples and events (their own cases look at those).
  std::string masked(json::Value document) const {
    // The document is taken by value, so the masking works on a copy and the caller can still read
    // the real times, ports and ids afterwards.
    mask_keys(document);
    mask(document, "network", "<network>");
    mask(document, "version", "<version>");
    // Only the two endpoints are masked among the defaults; the appliance name and the cluster id
    // are the same in each run and stay under comparison.
    if (json::Value* setup = document.find("setup")) {
      mask(setup->operator[]("defaults"), "bootstrap_endpoint", "<bootstrap>");
      mask(setup->operator[]("defaults"), "endpoint", "<simulator>");
    }
    // The connection's members come and go with its state; the counters are always there.
    if (json::Value* zor = document.find("zor"))
      *zor = json::Value(json::Object{{"proxy_metrics", zor->find("proxy_metrics") ? "*" : "absent"}});
    // A proxy section with a "state" member is left whole, so it shows up word for word in a
    // failed comparison. The golden texts expect the plain status, reduced to its member names.
    if (json::Value* proxy = document.find("proxy"); proxy && !proxy->find("state")) members_only(*proxy);
    if (json::Array* rows = document["containers"].as_array())
      for (json::Value& row : *rows)
        if (json::Value* described = row.find("config")) members_only(*described);
    // Each of the three is replaced as a whole, so neither the number of samples nor their content
    // matters. The "observed" part of the unit stays readable and is compared in full.
    if (json::Value* units = document.find("units"); units && units->as_object())
      for (auto& [name, unit] : *units->as_object())
        for (std::string_view key : {"current", "history", "events"})
          mask(unit, key, "<" + std::string(key) + ">");
    // Before a release the routes are an empty object without a probe address, as in
    // kGoldenEnrolled, and nothing is masked.
    if (json::Value* routes = document.find("routes"); routes && routes->find("probe_url")) {
      mask(*routes, "probe_url", "<probe>");
      // Only the port chosen for this run is replaced. Any other listener keeps its number and
      // makes the comparison fail, so an unexpected port cannot hide behind the mask.
      if (json::Array* ports = (*routes)["listeners"].as_array())
        for (json::Value& port : *ports)
          if (port.as_u64() == public_port) port = json::Value("<public>");
    }
    // The section is looked up with find first because it is absent before a release:
    // kGoldenEnrolled has no "certificates" member, while the deployed documents have an empty
    // array.
    if (json::Array* rows = document.find("certificates") ? document["certificates"].as_array() : nullptr)
      for (json::Value& row : *rows) {
        mask(row, "file", "<stem>.crt");
        mask(row, "expires_unix_seconds", "<not-after>");
      }
    // The result is compared as text, so the order of members counts as well; the golden texts
    // list them alphabetically.
    return json::write_compact(document);
  }

  // The release of these cases: the app, PostgreSQL, Valkey when asked, the HTTP route of shop.example
  // and `extra` commands.
  std::string release(bool valkey, std::string_view extra = {}) const {
    // The release is built as text, one command after another: the base commands first, then
    // Valkey, the domain and its route, and `extra` last.
    std::string commands = harness::base_release_commands("registry.test/shop/web:1");
    if (valkey)
      commands += R"(  commands { create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey"
                               version: "8" image: "valkey/valkey:8" } }
)";
    // The literal is interrupted to insert the port, since the public port differs between runs.
    // The route listens on that port and leads to 8080, the port the app's container declares.
    commands +=
        R"(  commands { add_domain { appliance_name: "shop-1" hostname: "shop.example" tls { mode: 3 } } }
  commands { add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                                http { path_prefix: "/" service_path: "shop/web" target_port: 8080
                                       listen_port: )" +
        std::to_string(public_port) + " tls_mode: 1 } } }\n" + std::string(extra);
    // The joined commands are only the body; this call turns them into the release text that
    // send_command takes.
    return harness::submit_release_text(commands);
  }

  // A domain with a manual certificate (the leaf and its key), as a release command.
  static std::string manual_domain(std::string_view host, const harness::Issued& issued) {
    // Makes a quoted string for the command text. A PEM spans many lines and a quoted string may
    // not contain a raw line break, so each one becomes a backslash and an n. Nothing else needs
    // escaping, because PEM text has no quotes or backslashes.
    auto text = [](const std::string& pem) {
      std::string out;
      for (char c : pem)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
      return "\"" + out + "\"";
    };
    // The text is one complete command ending in a line break, so it can be passed straight to
    // release as `extra`, or joined with others.
    return R"(  commands { add_domain { appliance_name: "shop-1" hostname: ")" + std::string(host) +
           R"(" tls { mode: 2 cert_pem: )" + text(issued.chain_pem) +
           " key_pem: " + text(issued.key.pkcs8_pem()) + " } } }\n";
  }
};

// One deployed appliance for the read-only cases: the release with Valkey.
struct SharedSnapshotAppliance : SnapshotAppliance {
  // Set as the last step of deploy. A fatal assertion there only returns from deploy and tells its
  // caller nothing, so this flag is how the tests learn whether the appliance is usable.
  bool deployed = false;

  // The base class leaves this pure virtual and TEST_F normally supplies it. This object is
  // created by hand with new, so it needs a body of its own to be constructible.
  void TestBody() override {}

  // Does by hand what the test framework does for an ordinary fixture, then serves and deploys.
  // The steps depend on each other, so the first fatal failure ends it with `deployed` still
  // false.
  void deploy() {
    SetUp();
    // A fatal failure inside SetUp returns from SetUp only; without this check the agent would be
    // started on a half-prepared directory.
    if (HasFatalFailure()) return;
    serve();
    if (HasFatalFailure()) return;
    // The unit files are written by the agent's own refresher, before any client has asked.
    ASSERT_TRUE(
        harness::wait_until([&] { return fs::exists(state_dir / "unit-app-a-events.json"); }, seconds(30)))
        << logs();
    // Valkey is included so that the shared appliance has all four units for the read-only cases
    // to look at.
    send_command("r1", release(true));
    ASSERT_TRUE(reaches("r1", "completed"));
    deployed = true;
  }
};

// The framework creates a new fixture object for each test, so the appliance is held through a
// static pointer and outlives them. Tests here must only read from it: a change would be seen by
// whichever test runs next.
class SnapshotDeployed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    appliance_ = new SharedSnapshotAppliance();
    // Runs once, before the first test of the suite. The outcome is not examined here; SetUp
    // checks it for each test.
    appliance_->deploy();
  }
  static void TearDownTestSuite() {
    // The framework knows nothing of this object, so its TearDown has to be called by hand, and
    // before the delete, while the members it works on still exist.
    appliance_->TearDown();
    delete appliance_;
    appliance_ = nullptr;
  }
  // The fatal failure here keeps the test body from running, so a broken deployment gives one
  // clear message instead of a long wait for a document that cannot come.
  void SetUp() override {
    if (!appliance_->deployed) GTEST_FAIL() << "the shared appliance was not deployed";
  }
  SharedSnapshotAppliance& appliance() { return *appliance_; }

  static SharedSnapshotAppliance* appliance_;
};

// A static data member declared in a class needs this one definition outside it. It stays null
// until SetUpTestSuite has run.
SharedSnapshotAppliance* SnapshotDeployed::appliance_ = nullptr;

TEST_F(SnapshotDeployed, TheDocumentOfTheDeployedAppliance) {
  // Waiting for settled first avoids comparing a document whose unit view still dates from the
  // rollout.
  json::Value document = appliance().snapshot_until(SnapshotAppliance::settled);
  EXPECT_EQ(appliance().masked(document), kGoldenValkey);
}

TEST_F(SnapshotDeployed, UnitsOfTheRunningAppliance) {
  json::Value document = appliance().snapshot_until(SnapshotAppliance::settled);
  // A reference into `document`, not a copy, so the lookups below work on the document held by
  // this test.
  json::Value& units = document["units"];
  // The four are app-a, app-b, postgres and redis. The check is fatal and comes before the lookups
  // by name, which rely on these units being there.
  ASSERT_EQ(units.as_object()->size(), 4u) << json::write_compact(units);
  EXPECT_EQ(json::write_compact(units["app-a"]["observed"]),
            R"({"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":true,"restart_count":null,)"
            R"("role":"Active","running":true,"serving":true,"started_at":null})");
  // The idle half of the app pair must report a definite false; a null, which would mean unknown,
  // fails as well.
  EXPECT_EQ(units["app-b"]["observed"]["serving"].as_bool(), false);
  for (std::string_view name : {"postgres", "redis"}) {
    SCOPED_TRACE(name);
    json::Value& unit = units[name];
    EXPECT_EQ(*unit["observed"]["role"].as_string(), "Infrastructure");
    EXPECT_EQ(unit["observed"]["running"].as_bool(), true);
    // A running unit has its resource sample, and its events begin with the first observation.
    EXPECT_NE(unit["current"].find("memory_bytes"), nullptr) << json::write_compact(unit["current"]);
    EXPECT_FALSE(unit["history"].as_array()->empty());
    const json::Array& events = *unit["events"].as_array();
    ASSERT_FALSE(events.empty());
    // The last element is the oldest event, so the list runs from newest to oldest and further
    // events do not disturb this check.
    EXPECT_EQ(*events.back().find("description")->as_string(), "First observation");
    EXPECT_EQ(unit["events_durable"].as_bool(), true);
  }
}

// The appliance before and after a release without Valkey, then a release that fails on an image the
// registry lacks, then the records the document copies.
struct SnapshotRollouts : SnapshotAppliance {};

// The parts build on each other and cannot be reordered: the enrolled document exists only before
// r1, r2 needs r1 to fall back on, and the record cases need the installed routes.
TEST_F(SnapshotRollouts, WithoutValkeyThenAFailedReleaseThenTheRecords) {
  serve();
  // answered and not settled, because no unit serves a route before the first release.
  EXPECT_EQ(masked(snapshot_until(answered)), kGoldenEnrolled);

  send_command("r1", release(false));
  ASSERT_TRUE(reaches("r1", "completed"));
  // No Valkey in the release: no redis row and no redis unit.
  EXPECT_EQ(masked(snapshot_until(settled)), kGoldenDeployed);

  send_command("r2", image_release("registry.test/shop/web:missing"));
  // The failure is the expected end here. Waiting for it makes sure r2 has become the last
  // finished operation before the document is compared.
  ASSERT_TRUE(reaches("r2", "failed"));
  // The latest intent is the failed one; the routes and certificates stay those installed.
  EXPECT_EQ(masked(snapshot_until(settled)), kGoldenFailed);

  // One record file, what to put in it, and the compact text the named member should then have.
  // Without a `text` the file is left absent.
  struct RecordCase {
    std::string name;
    fs::path file;
    std::optional<std::string> text;
    std::string member;
    std::string expected;
  };
  const fs::path backups = state_dir / "backups" / "last-success.json";
  const fs::path ingress = state_dir / "ingress-ports.json";
  // The directory may not exist yet, and writing the record would then fail; an existing one is
  // left as it is.
  fs::create_directories(backups.parent_path());
  // The common beginning of both expected route texts. The domains and listeners stay the same
  // whatever the record holds; only "listeners_complete" differs, true for an absent record and
  // false for one that does not read.
  const std::string listeners =
      R"({"domains":["shop.example"],"listeners":["<public>"],"listeners_complete":)";
  const std::vector<RecordCase> cases = {
      {"a backup record of [1,2]", backups, "[1,2]", "backups", "[1,2]"},
      {"a backup record that is not JSON", backups, "not json", "backups", R"({"state":"unknown"})"},
      {"no backup record", backups, std::nullopt, "backups", "{}"},
      {"no ingress ports record", ingress, std::nullopt, "routes",
       listeners + R"(true,"probe_url":"<probe>"})"},
      {"an ingress ports record that does not read", ingress, "[80,", "routes",
       listeners + R"(false,"probe_url":"<probe>"})"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first keeps a case from inheriting the file of the one before it. An absent file is
    // no error here.
    fs::remove(c.file);
    if (c.text) harness::write_file(c.file, *c.text);
    // A single Snapshot without waiting: the document must reflect the record file as it is at the
    // moment of asking.
    json::Value document = snapshot();
    ASSERT_FALSE(document.is_null());
    json::Value member = document[c.member];
    // Does nothing for the backup cases, which have no such member. The full masking is not used
    // because only one member is compared.
    mask(member, "probe_url", "<probe>");
    if (json::Array* ports = member.find("listeners") ? member["listeners"].as_array() : nullptr)
      for (json::Value& port : *ports)
        if (port.as_u64() == public_port) port = json::Value("<public>");
    EXPECT_EQ(json::write_compact(member), c.expected);
  }
}

// A manual certificate that expires after its rollout: the Snapshot keeps answering, and its row shows the
// not-after that has passed. The certificate must stay valid through the whole rollout (every step checks
// it), and a sanitizer build's rollout on a loaded machine takes a minute or more.
TEST_F(SnapshotRollouts, AManualCertificateThatExpiredSinceItsRollout) {
  // The one figure that ties the test together: how long the certificate lives, how long the
  // rollout may take, and how long to wait for the expiry afterwards. Raising it lengthens the
  // whole test.
  constexpr seconds kLife{150};
  serve();
  harness::TestCa ca;
  harness::LeafSpec spec;
  spec.dns_names = {"secure.example"};
  spec.not_before = harness::unix_now() - 3600;
  // With a clock at 10000 the certificate is valid from 6400 to 10150: already in force when it is
  // sent, and expired 150 seconds later.
  spec.not_after = harness::unix_now() + kLife.count();
  const harness::Issued issued = ca.issue(spec);
  send_command("r1", release(false, manual_domain("secure.example", issued)));
  // Limited to the certificate's life, since a rollout still running after that would be working
  // with an expired certificate.
  ASSERT_TRUE(reaches("r1", "completed", kLife));

  // Strictly later, so the Snapshot below is asked when the not-after second itself is over. The
  // rollout has already used up part of the time.
  ASSERT_TRUE(harness::wait_until([&] { return harness::unix_now() > spec.not_after; }, kLife));
  json::Value document = snapshot_until(settled);
  ASSERT_FALSE(document.is_null());
  const json::Array& rows = *document["certificates"].as_array();
  // Only the manual certificate has a row. The domain shop.example is in the release too but adds
  // none, which is also why the golden documents show an empty array.
  ASSERT_EQ(rows.size(), 1u) << json::write_compact(document["certificates"]);
  EXPECT_EQ(rows[0].find("expires_unix_seconds")->as_i64(), spec.not_after);
  // The order is alphabetical and not that of the release, which adds shop.example first.
  EXPECT_EQ(json::write_compact(document["routes"]["domains"]), R"(["secure.example","shop.example"])");
  // The refresher, which builds the same document every 5 s, has met no failure either.
  EXPECT_EQ(logs().find("local operation failed"), std::string::npos) << logs();
}

}  // namespace
}  // namespace tolvane::e2e::snapshot_deployed
