// The five exchanges against a scripted controller behind the real pipe, with the controller's state file
// written by the tests: what each one sends, when it stops early, and what it answers.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

#include "controller_script.hpp"

namespace tolvane::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The applied snapshot: slot app-a on incarnation c-1, one HTTP and one TCP route, the probe.
constexpr std::string_view kApplied = R"({"generation":3,
  "listeners":[{"address":"0.0.0.0:8443","kind":"public"},{"address":"0.0.0.0:5433","kind":"public"}],
  "http":[{"hostname":"shop.example","path_prefix":"/","listen_port":8443,
           "target":{"address":"127.0.0.1:18080","incarnation":"c-1"},"tls":true,"redirect_port":80,"slot":"app-a"}],
  "tcp":[{"hostname":"db.example","listen_port":5433,
          "target":{"address":"127.0.0.1:15433","incarnation":"c-1"},"tls_passthrough":true,"slot":"app-a"}],
  "certificates":[{"hostname":"shop.example","cert_pem":"CERT","key_pem":"KEY"}],
  "probe":{"target":{"address":"127.0.0.1:18081","incarnation":"c-1"},"slot":"app-a"},
  "tuning":{"max_connections":99}})";

// The same routes planned for incarnation c-2 of the slot.
constexpr std::string_view kDesired = R"({"generation":0,
  "listeners":[{"address":"0.0.0.0:8443","kind":"public"}],
  "http":[{"hostname":"shop.example","path_prefix":"/","listen_port":8443,
           "target":{"address":"127.0.0.1:28080","incarnation":"c-2"},"tls":true,"redirect_port":80,"slot":"app-a"}],
  "tcp":[{"hostname":"db.example","listen_port":5433,
          "target":{"address":"127.0.0.1:25433","incarnation":"c-2"},"tls_passthrough":true,"slot":"app-a"}],
  "probe":{"target":{"address":"127.0.0.1:28081","incarnation":"c-2"},"slot":"app-a"}})";

// Builds the get_status answer of a controller at rest: epoch 4, accepted and active generation
// both 3, nothing prepared, no recovery running, and a worker that accepts with both listeners
// healthy. The tests start from this answer and change one condition at a time, so a different
// outcome can be traced to that change.
json::Value settled_status(const json::Value& snapshot) {
  json::Value status = parse(R"({"controller_epoch":4,"accepted_generation":3,"active_generation":3,
    "highest_operation":10,"recovery_health":null,"prepared_token":null,
    "runtime":{"current":{"status":{"accepting":true,"listeners":[
      {"address":"0.0.0.0:5433","healthy":true},{"address":"0.0.0.0:8443","healthy":true}]}}}})");
  // The digest is computed from the argument, so the status claims to serve whichever snapshot the
  // test passes in: kDesired where a publication should find its work done, applied_ where the
  // snapshot to send differs.
  status["digest"] = json::Value(proxy::snapshot_digest(snapshot));
  return status;
}

// A state file as the controller writes it (the controller's loader reads it back).
json::Value state_file(const json::Value& snapshot) {
  // Epoch and both generations repeat the numbers of settled_status, so file and status agree
  // until a test changes one of them. The drained list holds c-0, which no target of kApplied
  // uses; drained entries for c-1 or c-2 are added by the rows that need them.
  json::Value state = parse(R"({"epoch":4,"accepted_generation":3,"active_generation":3,"sequence":7,
    "retired_operation":0,"outcomes":{},"drained":["c-0"]})");
  // Taken over the same snapshot as in settled_status, which makes the two digests equal when both
  // helpers get the same value.
  state["digest"] = json::Value(proxy::snapshot_digest(snapshot));
  state["snapshot"] = snapshot;
  return state;
}

// Removes the member itself, which is not the same as setting it to null: a state file without
// "drained" is accepted below, while one with a null there is refused. On a value that is not an
// object this does nothing.
void erase(json::Value& object, std::string_view key) {
  if (json::Object* o = object.as_object()) o->erase(std::string(key));
}

// The fixture adds the controller's state file to what the base provides. A test that needs the
// file writes it before the call under test, because the functions read it from state_dir_ and
// compare it with what the scripted controller answers.
class ProxyPublication : public ProxyClientTest {
 protected:
  // Replaces the file as a whole, so a row does not inherit the state that the row before it
  // wrote.
  void write_state(const json::Value& state) {
    harness::write_file(state_dir_ / "proxy-applied.json", json::write_compact(state));
  }
  // Folds the three possible results into one string, so that a test compares an answer or an
  // exact error text with the same EXPECT_EQ.
  std::string error_of(const std::expected<bool, IoError>& result) {
    return result ? (*result ? "true" : "false") : result.error().message;
  }
  // "true", "false", or "refused" for any error (a file the controller's loader refuses says where).
  std::string outcome_of(const std::expected<bool, IoError>& result) {
    return result ? (*result ? "true" : "false") : "refused";
  }

  // Const because the rows share it: state_file copies it into the state, and a row changes that
  // copy.
  const json::Value applied_ = parse(kApplied);
};

// A publication may stop after get_status when the digest served is that of the text's value and
// the active generation equals the accepted one. The rows break one of these conditions at a time
// and then expect the whole exchange.
TEST_F(ProxyPublication, PublishSkipsWhatIsServedAndOtherwiseCommits) {
  const json::Value snapshot = parse(kDesired);
  // The numbers follow from settled_status: controller epoch 4 makes the acquisition ask for epoch
  // 5 with previous=4, and accepted generation 3 is repeated as gen=3. The three operations take
  // consecutive numbers from the clock, and the commit names the token that the preparation
  // returned.
  const std::vector<std::string> full = {
      "get_status", "hello", "acquire_controller epoch=5 gen=3 op=clock previous=4",
      "prepare_snapshot epoch=5 gen=3 op=clock+1", "commit_snapshot epoch=5 gen=3 op=clock+2 token=prep-1"};
  struct Row {
    std::string name;
    std::function<void(json::Value& status)> change;
    std::string text;
    std::vector<std::string> sent;
    std::string outcome;  // "" for success
  };
  auto same = [](json::Value&) {};
  // The row with trailing white space shows that the digest is taken over the parsed value and not
  // over the text, so formatting alone does not cause a new publication.
  const std::vector<Row> rows = {
      {"served and active", same, std::string(kDesired), {"get_status"}, ""},
      {"trailing white space", same, std::string(kDesired) + " \n\t", {"get_status"}, ""},
      {"active behind accepted", [](json::Value& s) { s["active_generation"] = json::Value(2); },
       std::string(kDesired), full, ""},
      {"no active generation", [](json::Value& s) { erase(s, "active_generation"); }, std::string(kDesired),
       full, ""},
      {"another digest", [](json::Value& s) { s["digest"] = json::Value("0f"); }, std::string(kDesired), full,
       ""},
      {"no digest", [](json::Value& s) { s["digest"] = json::Value(); }, std::string(kDesired), full, ""},
      // A prepared snapshot of someone else's does not stop a publication.
      {"something prepared",
       [](json::Value& s) {
         // The active generation is set back as well, because with a settled status the
         // publication would end after get_status and the foreign token would have no chance to
         // matter.
         s["active_generation"] = json::Value(2);
         s["prepared_token"] = json::Value("other");
       },
       std::string(kDesired), full, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so the changes do not add up.
    json::Value status = settled_status(snapshot);
    row.change(status);
    ScriptedController controller(status);
    auto published = publish_proxy_snapshot(client(), row.text);
    EXPECT_EQ(published ? "" : published.error().message, row.outcome);
    EXPECT_EQ(controller.requests(), row.sent);
    const auto requests = controller.full_requests();
    // Guards the index below: a row that stops after get_status has no fourth request. A wrong
    // number of requests is already reported by the comparison above.
    if (requests.size() == full.size()) {
      const auto& prepare = std::get<proxy_control::PrepareSnapshot>(requests[3].command.value);
      // The snapshot goes out as it was given, with its own generation 0; the generation 3
      // expected of the controller travels beside it in the request.
      EXPECT_EQ(prepare.snapshot, snapshot);
      EXPECT_EQ(prepare.digest, proxy::snapshot_digest(snapshot));
    }
  }
}

// The overload that takes a snapshot record must digest and send the same value as the text
// overload would for the record's JSON. Otherwise, changing from one overload to the other would
// publish an unchanged snapshot again.
TEST_F(ProxyPublication, PublishOfASnapshotSendsItsValue) {
  auto snapshot = proxy::snapshot_from_json(kDesired);
  ASSERT_TRUE(snapshot.has_value());
  // The record's value holds every member, defaults too: that value is what is digested and sent, the
  // same as the value of the record's text, so a caller that held the text before sends the same bytes.
  const json::Value value = proxy::snapshot_to_value(*snapshot);
  EXPECT_EQ(value, parse(proxy::snapshot_to_json(*snapshot)));
  {
    // This controller serves applied_, whose digest differs, so the call has to go through all
    // five requests and the preparation can be inspected.
    ScriptedController controller(settled_status(applied_));
    ASSERT_TRUE(publish_proxy_snapshot(client(), *snapshot).has_value());
    const auto requests = controller.full_requests();
    // An assertion and not an expectation, since the next line reads the fourth element.
    ASSERT_EQ(requests.size(), 5u);
    const auto& prepare = std::get<proxy_control::PrepareSnapshot>(requests[3].command.value);
    EXPECT_EQ(prepare.snapshot, value);
    EXPECT_EQ(prepare.digest, proxy::snapshot_digest(value));
  }
  {
    // Now the status carries the digest of the record's value, so the same call ends after the
    // first request.
    ScriptedController controller(settled_status(value));
    ASSERT_TRUE(publish_proxy_snapshot(client(), *snapshot).has_value());
    EXPECT_EQ(controller.requests(), std::vector<std::string>{"get_status"});
  }
}

// Three refusals at three depths of the exchange: the text before anything is sent, the answer to
// the preparation, and the answer to the commit. The client's lock file must be obtainable after
// all of them.
TEST_F(ProxyPublication, PublishRefusals) {
  {
    ScriptedController controller(settled_status(applied_));
    // The text is a valid snapshot followed by a stray character. White space after the value is
    // accepted, as the test above shows, but other content makes the whole text invalid.
    auto refused = publish_proxy_snapshot(client(), std::string(kDesired) + " x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoError::Kind::InvalidData);
    // Refused before the lock file was touched.
    EXPECT_FALSE(fs::exists(state_dir_ / "controller-client.lock"));
    EXPECT_TRUE(controller.requests().empty());
  }
  {
    // The token comes back as the number 7 instead of a string and counts as missing. The
    // preparation is then the last request, so no commit is sent with a token the client could not
    // read.
    ScriptedController controller(
        settled_status(applied_),
        {{"prepare_snapshot", [](const Request& r) { return ok(r, parse(R"({"token":7})")); }}});
    auto refused = publish_proxy_snapshot(client(), kDesired);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "missing proxy preparation token");
    EXPECT_EQ(controller.requests().back(), "prepare_snapshot epoch=5 gen=3 op=clock+1");
  }
  {
    // Here the last step is refused by the controller, and its code, generation_conflict, must
    // reach the caller within the message.
    ScriptedController controller(
        settled_status(applied_),
        {{"commit_snapshot", [](const Request& r) { return refusal(r, "generation_conflict"); }}});
    auto refused = publish_proxy_snapshot(client(), kDesired);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "proxy rejected operation: generation_conflict");
  }
  // The lock file is free again after every one of them.
  EXPECT_TRUE(platform::FileLock::try_acquire(state_dir_ / "controller-client.lock").has_value());
}

// The question is decided in two stages. The state file comes first: the probe and the routes must
// agree on the asked slot and on one incarnation that is not drained. If that holds, get_status is
// sent, and the digests, generations, pending work and the listener's health must all fit as well.
TEST_F(ProxyPublication, PublicationCurrentOnlyFromASettledSingleSlot) {
  struct Row {
    std::string name;
    std::function<void(json::Value& state, json::Value& status)> change;
    std::string outcome;
    // False for the rows that the file alone decides; there the request list must stay empty.
    bool asks = true;  // whether get_status is sent
  };
  auto snapshot_of = [](json::Value& state) -> json::Value& { return state["snapshot"]; };
  auto redigest = [](json::Value& state, json::Value& status) {
    state["digest"] = json::Value(proxy::snapshot_digest(state["snapshot"]));
    status["digest"] = state["digest"];
  };
  // Returns a reference into the status, so the rows can change the worker's report in place.
  auto worker = [](json::Value& status) -> json::Value& { return status["runtime"]["current"]["status"]; };
  // The rows that alter the file's snapshot leave its digest stale, yet they expect no request,
  // whereas a stale digest alone is noticed after get_status. This pins the order: slot and
  // incarnation are checked before the controller is asked.
  const std::vector<Row> rows = {
      {"settled", [](json::Value&, json::Value&) {}, "true"},
      {"drained absent", [](json::Value& state, json::Value&) { erase(state, "drained"); }, "true"},
      {"another slot's probe",
       [&](json::Value& state, json::Value&) { snapshot_of(state)["probe"]["slot"] = json::Value("app-b"); },
       "false", false},
      {"no probe", [&](json::Value& state, json::Value&) { erase(snapshot_of(state), "probe"); }, "false",
       false},
      {"an empty probe incarnation",
       [&](json::Value& state, json::Value&) {
         // The member is present but empty. The snapshot still loads, so the answer is false and
         // not an error, but an empty incarnation does not identify a container.
         snapshot_of(state)["probe"]["target"]["incarnation"] = json::Value("");
       },
       "false", false},
      {"the TCP route on another incarnation",
       [&](json::Value& state, json::Value&) {
         (*snapshot_of(state)["tcp"].as_array())[0]["target"]["incarnation"] = json::Value("c-0");
       },
       "false", false},
      {"an HTTP route of another slot",
       [&](json::Value& state, json::Value&) {
         (*snapshot_of(state)["http"].as_array())[0]["slot"] = json::Value("app-b");
       },
       "false", false},
      {"the probe's incarnation drained",
       [](json::Value& state, json::Value&) { state["drained"] = parse(R"(["c-0","c-1"])"); }, "false",
       false},
      // A file the controller could not load is refused, as the controller would refuse it.
      {"drained null", [](json::Value& state, json::Value&) { state["drained"] = json::Value(); }, "refused",
       false},
      {"drained not strings", [](json::Value& state, json::Value&) { state["drained"] = parse("[1]"); },
       "refused", false},
      {"no sequence", [](json::Value& state, json::Value&) { erase(state, "sequence"); }, "refused", false},
      {"the listener unhealthy while accepting",
       [&](json::Value&, json::Value& status) {
         (*worker(status)["listeners"].as_array())[1]["healthy"] = json::Value(false);
       },
       "false"},
      {"the listener not reported",
       [&](json::Value&, json::Value& status) {
         worker(status)["listeners"] = parse(R"([{"address":"0.0.0.0:5433","healthy":true}])");
       },
       "false"},
      {"healthy as a string",
       [&](json::Value&, json::Value& status) {
         (*worker(status)["listeners"].as_array())[1]["healthy"] = json::Value("true");
       },
       "false"},
      {"no current worker",
       [](json::Value&, json::Value& status) { status["runtime"]["current"] = json::Value(); }, "false"},
      {"not accepting",
       [&](json::Value&, json::Value& status) { worker(status)["accepting"] = json::Value(false); }, "false"},
      {"the file's digest stale",
       [](json::Value& state, json::Value&) { state["digest"] = json::Value("00"); }, "false"},
      {"the controller serves another digest",
       [](json::Value&, json::Value& status) { status["digest"] = json::Value("00"); }, "false"},
      {"both digests agree on another snapshot",
       [&](json::Value& state, json::Value& status) {
         redigest(state, status);
         // File and controller both say "ab", so comparing them with each other finds no
         // difference. The answer can be false only if the digest is also computed from the
         // snapshot in the file.
         state["digest"] = json::Value("ab");
         status["digest"] = json::Value("ab");
       },
       "false"},
      {"another accepted generation",
       [](json::Value&, json::Value& status) { status["accepted_generation"] = json::Value(4); }, "false"},
      {"active behind accepted",
       [](json::Value&, json::Value& status) { status["active_generation"] = json::Value(2); }, "false"},
      {"something prepared",
       [](json::Value&, json::Value& status) { status["prepared_token"] = json::Value("t"); }, "false"},
      {"recovery unfinished",
       [](json::Value&, json::Value& status) { status["recovery_health"] = parse(R"({"complete":false})"); },
       "false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value state = state_file(applied_);
    json::Value status = settled_status(applied_);
    row.change(state, status);
    // The file has to be in place before the call, which reads it ahead of any request.
    write_state(state);
    ScriptedController controller(status);
    EXPECT_EQ(outcome_of(proxy_publication_current(client(), "app-a", "0.0.0.0:8443")), row.outcome);
    EXPECT_EQ(controller.requests(),
              row.asks ? std::vector<std::string>{"get_status"} : std::vector<std::string>{});
  }
  // The snapshot of the file must be one.
  json::Value state = state_file(applied_);
  // The state around it is complete, but the generation is a text, so the snapshot inside cannot
  // be loaded.
  state["snapshot"] = parse(R"({"generation":"three"})");
  write_state(state);
  ScriptedController controller(settled_status(applied_));
  // A snapshot that cannot be read must not look like a publication that is merely out of date, so
  // the plain "false" is excluded. The wording of the error is left open.
  EXPECT_NE(error_of(proxy_publication_current(client(), "app-a", "0.0.0.0:8443")), "false");
  EXPECT_TRUE(controller.requests().empty());
}

// Pins what read_proxy_applied_state accepts: a regular file of at most 8 MiB holding JSON. The
// second part shows that the functions built on it pass its error on unchanged.
TEST_F(ProxyPublication, StateFileIsReadWithinItsLimit) {
  // The limit is inclusive: 8388608 bytes are read, 8388609 are refused.
  constexpr std::size_t kLimit = 8 * 1024 * 1024;
  const fs::path file = state_dir_ / "proxy-applied.json";
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string outcome;  // "ok", or the error's text
  };
  // Makes a state file of exactly the given size by adding spaces to a valid one. Spaces after the
  // value keep it valid JSON, so the size is the sole difference between the first two rows. The
  // size must not be below that of the compact text, or the unsigned subtraction would wrap.
  auto padded = [&](std::size_t size) {
    // The size is captured by value because the parameter is gone when the returned function runs;
    // the other captures outlive the rows.
    return [&, size] {
      std::string text = json::write_compact(state_file(applied_));
      text.append(size - text.size(), ' ');
      harness::write_file(file, text);
    };
  };
  const std::vector<Row> rows = {
      {"8 MiB exactly", padded(kLimit), "ok"},
      {"one byte more", padded(kLimit + 1), "invalid proxy state file"},
      {"a directory", [&] { fs::create_directory(file); }, "invalid proxy state file"},
      {"a link",
       [&] {
         // The link points to an existing regular file in the same directory, so it is not refused
         // for a missing target.
         harness::write_file(state_dir_ / "other.json", "{}");
         fs::create_symlink(state_dir_ / "other.json", file);
       },
       "invalid proxy state file"},
      {"missing", [] {}, "No such file or directory"},
      {"not JSON", [&] { harness::write_file(file, "{"); }, "json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears whatever the previous row left, be it a file, a directory or a link, which is removed
    // without touching its target. The directory and link rows need the name free, and the
    // "missing" row depends on it.
    fs::remove_all(file);
    row.arrange();
    auto state = read_proxy_applied_state(state_dir_);
    if (row.outcome == "ok") {
      EXPECT_TRUE(state.has_value()) << state.error().message;
    } else if (row.outcome == "json") {
      ASSERT_FALSE(state.has_value());
      // A text that ends inside an object is reported by its kind; the message comes from the
      // parser and is not fixed here.
      EXPECT_EQ(state.error().kind, IoError::Kind::UnexpectedEof) << state.error().message;
    } else {
      ASSERT_FALSE(state.has_value());
      // Searches for the expected text within the message, so anything added around it does not
      // matter.
      EXPECT_NE(state.error().message.find(row.outcome), std::string::npos) << state.error().message;
    }
  }
  // The exchanges that read it refuse with the same text, before the controller is asked.
  padded(kLimit + 1)();
  // The oversized file is followed by a settled controller, so neither call below has another
  // reason to stop.
  ScriptedController controller(settled_status(applied_));
  EXPECT_EQ(error_of(proxy_publication_current(client(), "app-a", "0.0.0.0:8443")),
            "invalid proxy state file");
  EXPECT_EQ(error_of(switch_proxy_targets(client(), kDesired)), "invalid proxy state file");
  EXPECT_TRUE(controller.requests().empty());
}

// Retargeting has three results: an error for a value that is no snapshot, an empty optional when
// the switch is declined, and otherwise the applied snapshot with new targets. It moves the probe
// and all routes of the slot or nothing, so a slot is not split between two incarnations.
TEST_F(ProxyPublication, RetargetChangesOnlyTheTargetsOfTheSlotsIncarnation) {
  json::Value applied = parse(kApplied);
  // A second slot's route on its own incarnation stays as it is.
  (*applied["http"].as_array())
      .push_back(parse(R"({"hostname":"old.example","path_prefix":"/","listen_port":8443,
    "target":{"address":"127.0.0.1:19080","incarnation":"c-9"},"tls":false,"slot":"app-b"})"));
  // The applied snapshot is the base and the desired one just supplies targets. Each route of the
  // slot takes its target from its twin in the desired snapshot, so the HTTP route goes from port
  // 18080 on c-1 to port 28080 on c-2.
  auto retargeted = retarget_snapshot(applied, parse(kDesired));
  ASSERT_TRUE(retargeted.has_value()) << retargeted.error().message;
  ASSERT_TRUE(retargeted->has_value());
  // Starting from the applied value requires everything else to survive: generation 3, both
  // listeners, the certificate, the tuning and the route of app-b, although kDesired has
  // generation 0, one listener and neither certificates nor tuning.
  json::Value expected = applied;
  expected["probe"]["target"] = parse(R"({"address":"127.0.0.1:28081","incarnation":"c-2"})");
  (*expected["http"].as_array())[0]["target"] = parse(R"({"address":"127.0.0.1:28080","incarnation":"c-2"})");
  (*expected["tcp"].as_array())[0]["target"] = parse(R"({"address":"127.0.0.1:25433","incarnation":"c-2"})");
  EXPECT_EQ(**retargeted, expected);

  struct Row {
    std::string name;
    std::function<void(json::Value& applied, json::Value& desired)> change;
  };
  // Each row makes a single change to a pair that would otherwise be retargeted. The last three
  // concern the twin: it must match the route, sit on the incarnation of the desired probe and
  // belong to the same slot.
  const std::vector<Row> declined = {
      {"the same probe target", [](json::Value& a, json::Value& d) { d["probe"] = a["probe"]; }},
      {"no desired probe", [](json::Value&, json::Value& d) { erase(d, "probe"); }},
      {"no applied probe", [](json::Value& a, json::Value&) { erase(a, "probe"); }},
      {"the probes of two slots",
       [](json::Value&, json::Value& d) { d["probe"]["slot"] = json::Value("app-b"); }},
      {"an empty desired incarnation",
       [](json::Value&, json::Value& d) { d["probe"]["target"]["incarnation"] = json::Value(""); }},
      {"a route of the slot on a third incarnation",
       [](json::Value& a, json::Value&) {
         (*a["tcp"].as_array())[0]["target"]["incarnation"] = json::Value("c-0");
       }},
      {"no twin of the HTTP route",
       [](json::Value&, json::Value& d) { (*d["http"].as_array())[0]["path_prefix"] = json::Value("/x"); }},
      {"the twin on another incarnation",
       [](json::Value&, json::Value& d) {
         (*d["tcp"].as_array())[0]["target"]["incarnation"] = json::Value("c-3");
       }},
      {"the twin differs in its slot",
       [](json::Value&, json::Value& d) { (*d["tcp"].as_array())[0]["slot"] = json::Value("app-b"); }},
  };
  for (const Row& row : declined) {
    SCOPED_TRACE(row.name);
    json::Value a = parse(kApplied);
    json::Value d = parse(kDesired);
    row.change(a, d);
    auto result = retarget_snapshot(a, d);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The outer result holds a value and the inner one is empty, which means declined without an
    // error.
    EXPECT_FALSE(result->has_value());
  }
  // A value that is no snapshot is an error, not a declined switch.
  EXPECT_FALSE(retarget_snapshot(parse(R"({"generation":-1})"), parse(kDesired)).has_value());
}

// The switch combines the state file, the retargeting and the publication exchange. The request
// list shows where each case ends: none for what the file and the desired text decide, get_status
// alone for a controller that is not settled, and all five for a switch that goes through.
TEST_F(ProxyPublication, SwitchMovesTheSlotOnlyFromASettledController) {
  const std::vector<std::string> committed = {
      "get_status", "hello", "acquire_controller epoch=5 gen=3 op=clock previous=4",
      "prepare_snapshot epoch=5 gen=3 op=clock+1", "commit_snapshot epoch=5 gen=3 op=clock+2 token=prep-1"};
  struct Row {
    std::string name;
    std::function<void(json::Value& state, json::Value& status, json::Value& desired)> change;
    std::string outcome;
    std::vector<std::string> sent;
  };
  auto none = [](json::Value&, json::Value&, json::Value&) {};
  // "refused" stands for input that cannot be read and "false" for a valid question answered with
  // no, so a caller can tell a broken file from a switch that does not apply now.
  const std::vector<Row> rows = {
      {"settled", none, "true", committed},
      {"drained absent", [](json::Value& state, json::Value&, json::Value&) { erase(state, "drained"); },
       "true", committed},
      {"drained null",
       [](json::Value& state, json::Value&, json::Value&) { state["drained"] = json::Value(); },
       "refused",
       {}},
      {"the desired incarnation drained",
       [](json::Value& state, json::Value&, json::Value&) { state["drained"] = parse(R"(["c-2"])"); },
       "false",
       {}},
      {"drained of another kind",
       [](json::Value& state, json::Value&, json::Value&) { state["drained"] = parse("{}"); },
       "refused",
       {}},
      {"the desired probe is the applied one",
       [](json::Value&, json::Value&, json::Value& d) {
         // The desired probe then names c-1 at port 18081, exactly what is applied, so there is
         // nothing to move.
         const json::Value applied = parse(kApplied);
         d["probe"] = *applied.find("probe");
       },
       "false",
       {}},
      // A desired text that is no snapshot is an error, as it is for the retargeting itself.
      {"the desired probe without incarnation",
       [](json::Value&, json::Value&, json::Value& d) { erase(d["probe"]["target"], "incarnation"); },
       "refused",
       {}},
      {"the desired probe with an empty incarnation",
       [](json::Value&, json::Value&, json::Value& d) {
         // Unlike the row above, where the member is gone, this is still a snapshot that loads, so
         // the switch is declined and not refused.
         d["probe"]["target"]["incarnation"] = json::Value("");
       },
       "false",
       {}},
      {"a twin missing",
       [](json::Value&, json::Value&, json::Value& d) { (*d["tcp"].as_array()).clear(); },
       "false",
       {}},
      {"something prepared",
       [](json::Value&, json::Value& status, json::Value&) { status["prepared_token"] = json::Value("t"); },
       "false",
       {"get_status"}},
      {"active behind accepted",
       [](json::Value&, json::Value& status, json::Value&) { status["active_generation"] = json::Value(2); },
       "false",
       {"get_status"}},
      {"the file's digest stale",
       [](json::Value& state, json::Value&, json::Value&) { state["digest"] = json::Value("00"); },
       "false",
       {"get_status"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value state = state_file(applied_);
    json::Value status = settled_status(applied_);
    json::Value desired = parse(kDesired);
    row.change(state, status, desired);
    write_state(state);
    ScriptedController controller(status);
    EXPECT_EQ(outcome_of(switch_proxy_targets(client(), json::write_compact(desired))), row.outcome);
    EXPECT_EQ(controller.requests(), row.sent);
    // Other outcomes send no preparation, so there would be no fourth request to read.
    if (row.outcome == "true") {
      const auto requests = controller.full_requests();
      const auto& prepare = std::get<proxy_control::PrepareSnapshot>(requests[3].command.value);
      // What must be prepared is the retargeted applied snapshot, not the desired text itself;
      // sending the latter would drop the certificate and the second listener. The retargeting has
      // its own test with literal values above.
      auto expected = retarget_snapshot(applied_, desired);
      ASSERT_TRUE(expected.has_value() && expected->has_value());
      EXPECT_EQ(prepare.snapshot, **expected);
      EXPECT_EQ(prepare.digest, proxy::snapshot_digest(**expected));
    }
  }

  // The controller moved between the status and the acquisition: nothing is prepared.
  write_state(state_file(applied_));
  // The status still reports accepted generation 3, while the answer to hello, which comes later,
  // reports 4: the controller took another snapshot in between.
  const json::Value status = settled_status(applied_);
  json::Value moved = status;
  moved["accepted_generation"] = json::Value(4);
  // The acquisition goes out with gen=4 as hello reported it, but the retargeted snapshot was
  // derived from generation 3. Preparing it would undo the newer one, so the call ends with
  // "false" after the acquisition.
  ScriptedController controller(status, {{"hello", [moved](const Request& r) { return ok(r, moved); }}});
  EXPECT_EQ(error_of(switch_proxy_targets(client(), kDesired)), "false");
  EXPECT_EQ(controller.requests(),
            (std::vector<std::string>{"get_status", "hello",
                                      "acquire_controller epoch=5 gen=4 op=clock previous=4"}));
}

// A drain asks for no status: it says hello, acquires the controller and sends one operation. The
// answer is checked strictly, the fence as a boolean and the count as a number that is not
// negative, and neither is replaced by a default.
TEST_F(ProxyPublication, DrainAnswers) {
  struct Row {
    std::string name;
    std::string answer;
    std::string outcome;
  };
  // An answer that is not fenced is still a valid result and is handed to the caller, who has to
  // look at the fence as well as the count: zero active requests without a fence is a different
  // state from zero with one.
  const std::vector<Row> rows = {
      {"fenced with requests in flight", R"({"incarnation":"c-1","fenced":true,"active":3})",
       "fenced 1 active 3"},
      {"not fenced and idle", R"({"fenced":false,"active":0})", "fenced 0 active 0"},
      {"fenced without a count", R"({"fenced":true})", "invalid proxy drain count"},
      {"a negative count", R"({"fenced":true,"active":-1})", "invalid proxy drain count"},
      {"a count as text", R"({"fenced":true,"active":"2"})", "invalid proxy drain count"},
      {"no fence", R"({"active":1})", "invalid proxy drain fence"},
      {"a fence as a number", R"({"fenced":1,"active":1})", "invalid proxy drain fence"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string answer = row.answer;
    // Epoch and accepted generation are enough here, because the acquisition takes its numbers
    // from the answer to hello.
    ScriptedController controller(
        parse(R"({"controller_epoch":4,"accepted_generation":3})"),
        {{"drain_upstream", [answer](const Request& r) { return ok(r, parse(answer)); }}});
    auto drained = drain_proxy_upstream(client(), "c-1");
    // Success and error are put into one string, so each row needs a single expected text.
    EXPECT_EQ(drained ? fmt::format("fenced {} active {}", drained->fenced ? 1 : 0, drained->active)
                      : drained.error().message,
              row.outcome);
    // The requests are the same for all rows, since a malformed answer is noticed only after the
    // drain was sent. The acquisition uses the clock's number and the drain the next one.
    EXPECT_EQ(controller.requests(),
              (std::vector<std::string>{"hello", "acquire_controller epoch=5 gen=3 op=clock previous=4",
                                        "drain_upstream epoch=5 gen=3 op=clock+1 c-1"}));
  }
}

// A worker update has two steps under one acquisition: staging returns a token, and activation
// names it. A failure in the first step must keep the second from being sent.
TEST_F(ProxyPublication, WorkerUpdate) {
  const json::Value hello = parse(R"({"controller_epoch":4,"accepted_generation":3})");
  {
    ScriptedController controller(hello);
    auto activated = stage_and_activate_worker(client(), "sha-1");
    ASSERT_TRUE(activated.has_value()) << activated.error().message;
    // The caller gets the controller's answer to the activation as a value, not a bare success.
    EXPECT_EQ(*activated, parse(R"({"activated":true})"));
    EXPECT_EQ(controller.requests(),
              (std::vector<std::string>{"hello", "acquire_controller epoch=5 gen=3 op=clock previous=4",
                                        "stage_worker epoch=5 gen=3 op=clock+1 sha-1",
                                        "activate_worker epoch=5 gen=3 op=clock+2 token=worker-1"}));
  }
  {
    ScriptedController controller(
        hello, {{"stage_worker", [](const Request& r) { return refusal(r, "worker_stage_failed"); }}});
    auto refused = stage_and_activate_worker(client(), "unknown");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "proxy rejected operation: worker_stage_failed");
    // Staging being the last request shows that the refusal ended the update before any
    // activation.
    EXPECT_EQ(controller.requests().back(), "stage_worker epoch=5 gen=3 op=clock+1 unknown");
  }
  {
    // The controller accepts the staging, but its answer holds no token, so there is nothing the
    // activation could name.
    ScriptedController controller(
        hello, {{"stage_worker", [](const Request& r) { return ok(r, parse(R"({"staged":1})")); }}});
    auto refused = stage_and_activate_worker(client(), "sha-1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "missing worker token");
    // The three are hello, the acquisition and the staging.
    EXPECT_EQ(controller.requests().size(), 3u);
  }
}

}  // namespace
}  // namespace tolvane::agent
