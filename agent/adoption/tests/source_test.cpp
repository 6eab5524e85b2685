/*
 * Checks which legacy source manifests are accepted for adoption and what is reported for those
 * refused. A table drives the rules: each case takes a fresh valid manifest, makes one change and
 * compares the validator's answer with an exact text. A second test goes through files, writing
 * manifests to a temporary directory and loading them, to tell a broken rule, a malformed document
 * and a missing file apart. The table's cases share no manifest, while the file test rewrites one
 * path step by step, so its order matters.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/adoption/source.hpp>
#include <tolvane/harness/harness.hpp>

#include "adoption_fixture.hpp"

namespace {

using namespace tolvane::agent;
using adoption_test::valid_manifest;
using tolvane::appliance::ManifestMount;

// Changes the manifest in place and returns the same reference, so the call can be passed straight
// on to a case's change. The manifest must have at least one container.
Manifest& app(Manifest& m) {
  m.containers[0].role = "app";
  return m;
}

// Every rule of the source manifest, in the order they are checked; the empty message is acceptance.
TEST(AdoptionSource, EveryRuleInOrder) {
  // Validation reports a single text, that of the first broken rule. A change should therefore
  // break just the rule it is about, or an earlier rule would answer for it.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    const char* message;
  };
  // Some of the lambdas below capture this string by reference, so it must outlive the loop that
  // calls them.
  const std::string digest = adoption_test::kDigest;
  // Neighbouring cases mark where a rule ends. Sixty-four letters A pass as a fingerprint but fail
  // as an image digest, which must be lower case. A doubled slash in a target is accepted, while
  // ".." is refused. PGDATA may equal the mount target /var/lib/postgresql/data, but
  // /var/lib/postgresql/database is not covered by it, because paths match by whole components and
  // not by leading characters.
  const Case cases[] = {
      {"the fixture", [](Manifest&) {}, ""},
      {"version 2", [](Manifest& m) { m.version = 2; }, "unsupported source format or behavior"},
      {"an unsupported feature", [](Manifest& m) { m.unsupported = {"x"}; },
       "unsupported source format or behavior"},
      {"an appliance starting with a dash", [](Manifest& m) { m.appliance = "-shop"; },
       "incomplete appliance identity or command"},
      {"an appliance with a slash", [](Manifest& m) { m.appliance = "a/b"; },
       "incomplete appliance identity or command"},
      {"no cluster", [](Manifest& m) { m.cluster_id.clear(); }, "incomplete appliance identity or command"},
      {"no command", [](Manifest& m) { m.command.clear(); }, "incomplete appliance identity or command"},
      {"a plain http endpoint", [](Manifest& m) { m.endpoint = "http://control.example.test"; },
       "incomplete appliance identity or command"},
      {"an upper-case fingerprint", [](Manifest& m) { m.source_fingerprint = std::string(64, 'A'); }, ""},
      {"63 digits", [](Manifest& m) { m.source_fingerprint.pop_back(); }, "invalid source fingerprint"},
      {"a non-hex digit", [](Manifest& m) { m.source_fingerprint[3] = 'g'; }, "invalid source fingerprint"},
      {"another node in the identity", [](Manifest& m) { m.identity.node_id = "node-2"; },
       "incomplete existing credentials"},
      {"no CA chain", [](Manifest& m) { m.identity.ca_chain.clear(); }, "incomplete existing credentials"},
      {"a 31-byte cluster key", [](Manifest& m) { m.identity.cluster_secret_key.pop_back(); },
       "incomplete existing credentials"},
      {"two apps", [](Manifest& m) { m.containers[2].role = "app"; },
       "one app, PostgreSQL and Valkey required"},
      {"a fourth container", [](Manifest& m) { m.containers.push_back(m.containers[2]); },
       "one app, PostgreSQL and Valkey required"},
      {"a reserved name", [](Manifest& m) { m.containers[1].name = "postgres"; },
       "invalid container identity or runtime options"},
      {"the verification name", [](Manifest& m) { m.containers[1].name = "tolvane-adoption-check"; },
       "invalid container identity or runtime options"},
      {"a repeated name", [](Manifest& m) { m.containers[2].name = m.containers[0].name; },
       "invalid container identity or runtime options"},
      {"an image by tag", [](Manifest& m) { m.containers[0].image = "registry.example/app:1"; },
       "invalid container identity or runtime options"},
      {"upper-case digest",
       [&](Manifest& m) { m.containers[0].image = "app@sha256:" + std::string(64, 'A'); },
       "invalid container identity or runtime options"},
      {"63-digit digest", [&](Manifest& m) { m.containers[0].image = "app@sha256:" + digest.substr(1); },
       "invalid container identity or runtime options"},
      {"nothing before the digest", [&](Manifest& m) { m.containers[0].image = "@sha256:" + digest; },
       "invalid container identity or runtime options"},
      {"a line feed in an argument",
       [](Manifest& m) {
         // The first argument is fine; one bad element is enough to refuse the container.
         m.containers[0].command = {"run", "a\nb"};
       },
       "invalid container identity or runtime options"},
      {"a user with a space", [](Manifest& m) { m.containers[0].user = "www data"; },
       "invalid container identity or runtime options"},
      {"a numeric user and group", [](Manifest& m) { m.containers[0].user = "1000:1000"; }, ""},
      {"resolver evidence",
       [](Manifest& m) {
         // The location decides: this path in the container storage is accepted, while
         // /etc/resolv.conf in the next case is refused though it is absolute too.
         m.containers[0].generated_resolv_conf = "/run/containers/storage/files/abc/resolv.conf";
       },
       ""},
      {"resolver evidence elsewhere",
       [](Manifest& m) { m.containers[0].generated_resolv_conf = "/etc/resolv.conf"; },
       "invalid generated resolver evidence"},
      {"an environment key with a dash", [](Manifest& m) { m.containers[0].env["A-B"] = "1"; },
       "invalid effective environment key"},
      {"a target with ..", [](Manifest& m) { m.containers[0].mounts[0].target = "/srv/../etc"; },
       "invalid or ambiguous storage mapping"},
      {"a target with a doubled slash",
       [](Manifest& m) { m.containers[0].mounts[0].target = "/srv//uploads"; }, ""},
      {"two mounts on one target",
       [](Manifest& m) {
         // The added volume is well formed by itself; what makes the mapping ambiguous is that its
         // target is already taken.
         m.containers[0].mounts.push_back({"volume", "other", "/srv/uploads", true});
       },
       "invalid or ambiguous storage mapping"},
      {"a bind of a relative path",
       [](Manifest& m) {
         // The target is absolute, so the relative source is at fault. The rule turns round for
         // volumes: "/srv" as a volume's source is refused in the next case, since a volume is
         // given by name and not by path.
         m.containers[0].mounts[0] = {"bind", "srv", "/srv", false};
       },
       "invalid or ambiguous storage mapping"},
      {"a volume named like a path", [](Manifest& m) { m.containers[0].mounts[0].source = "/srv"; },
       "invalid or ambiguous storage mapping"},
      {"a tmpfs", [](Manifest& m) { m.containers[0].mounts[0].kind = "tmpfs"; },
       "invalid or ambiguous storage mapping"},
      {"no password", [](Manifest& m) { m.postgres.password.clear(); },
       "established PostgreSQL credential and PGDATA required"},
      {"a relative PGDATA", [](Manifest& m) { m.postgres.pgdata = "pgdata"; },
       "established PostgreSQL credential and PGDATA required"},
      {"PGDATA the mount itself", [](Manifest& m) { m.postgres.pgdata = "/var/lib/postgresql/data"; }, ""},
      {"PGDATA below a read-only mount", [](Manifest& m) { m.containers[1].mounts[0].read_only = true; },
       "PGDATA has no writable existing mount"},
      {"a target matching part of a component",
       [](Manifest& m) { m.postgres.pgdata = "/var/lib/postgresql/database"; },
       "PGDATA has no writable existing mount"},
      {"a rewrite with a colon",
       [](Manifest& m) {
         // The left side is a bare host name, so a port makes it invalid even though the service
         // on the right is a known one.
         m.connection_rewrites = {{"db:5432", "postgres"}};
       },
       "invalid connection host mapping"},
      {"a rewrite to another service",
       [](Manifest& m) {
         // The left side has no port here, so the refusal rests on the service alone.
         m.connection_rewrites = {{"db", "mysql"}};
       },
       "invalid connection host mapping"},
      {"a receipt",
       [](Manifest& m) {
         // Validation accepts a well-formed receipt with a 32-byte identity. Refusing to import it
         // is left to the adoption run, which depends on such a manifest getting this far.
         m.receipts = {{"c", "k", std::vector<uint8_t>(32, 1)}};
       },
       ""},
      {"a receipt with a short identity",
       [](Manifest& m) {
         // One byte short of the accepted case above, with the other fields unchanged.
         m.receipts = {{"c", "k", std::vector<uint8_t>(31, 1)}};
       },
       "invalid delivery receipt"},
      {"a receipt without correlation",
       [](Manifest& m) {
         // The identity has its full length, so the empty second field is what gets refused.
         m.receipts = {{"c", "", std::vector<uint8_t>(32, 1)}};
       },
       "invalid delivery receipt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over into the next.
    Manifest m = valid_manifest();
    // The role is set before the change runs. The case with two apps needs that order: it marks
    // container 2 and relies on container 0 being the app already.
    c.change(app(m));
    auto r = validate_adoption_source(m);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // An unexpected acceptance ends the whole test here, before error() is read from a result
      // without one; later cases then do not run, and the trace names the one that failed.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(AdoptionSource, LoadReportsTheRuleAndWithholdsTheDocument) {
  tolvane::harness::TempDir dir;
  const auto path = dir.path() / "manifest.json";
  Manifest m = valid_manifest();
  tolvane::harness::write_file(path, *tolvane::json::to_json(m));
  auto loaded = load_adoption_source(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // Equal containers show that they survive being written as JSON and read back.
  EXPECT_EQ(loaded->containers, m.containers);

  // The document still parses and has the right types, so this refusal comes from the rules and
  // not from the JSON reader. The loader puts its own prefix before the validator's text.
  m.version = 3;
  tolvane::harness::write_file(path, *tolvane::json::to_json(m));
  auto rejected = load_adoption_source(path);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().display(), "legacy adoption rejected: unsupported source format or behavior");

  // The password must not reach the message of a malformed document.
  tolvane::harness::write_file(path, R"({"version":"hunter2"})");
  // A string stands where a number is expected, the kind of mistake for which a parser's message
  // may quote the value. The error must be of kind Json, and the search for the text must find
  // nothing.
  auto malformed = load_adoption_source(path);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind, AdoptionError::Kind::Json);
  EXPECT_EQ(malformed.error().display().find("hunter2"), std::string::npos);

  // This file was never written, so the failure is one of reading and must be told apart from a
  // malformed document.
  auto missing = load_adoption_source(dir.path() / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AdoptionError::Kind::Io);
}

}  // namespace
