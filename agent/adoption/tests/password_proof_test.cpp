// The password proof against a real PostgreSQL 15 on a legacy data directory, behind the podman stand-in.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/adoption/password_proof.hpp>
#include <tolvane/harness/harness.hpp>

#include "legacy_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane::agent;
using adoption_test::LegacyHost;

// The directory where Debian's packages put the server programs; initdb is run from here by its
// full path.
const fs::path kBin = "/usr/lib/postgresql/15/bin";

// The legacy cluster, made as its installation made it: by initdb, with the password and `auth`.
void make_cluster(LegacyHost& h, const std::string& password, const std::string& auth) {
  // The host fixture has already put a PG_VERSION here, and initdb refuses a directory that is not
  // empty.
  fs::remove_all(h.pgdata());
  // initdb runs as another user, who must be able to pass through each parent directory up to the
  // root. Execute permission alone allows that without letting the user list them.
  for (fs::path p = h.pgdata().parent_path(); p != p.root_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::create_directories(h.pgdata());
  const fs::path pwfile = h.dir.path() / "pw";
  // initdb takes the superuser's password from the first line of this file.
  tolvane::harness::write_file(pwfile, password + "\n");
  // The postgres user must be able to write the data directory and read the password file.
  // Changing the owner needs root, so these tests have to run as root.
  ASSERT_EQ(tolvane::harness::run_program(
                {"chown", "-R", "postgres:postgres", h.pgdata().string(), pwfile.string()})
                .exit_code,
            0);
  // initdb refuses to run as root, hence runuser. --no-sync skips the flush to disk, which a
  // throwaway cluster does not need.
  auto init = tolvane::harness::run_program({"runuser", "-u", "postgres", "--", (kBin / "initdb").string(),
                                             "-D", h.pgdata().string(), "-U", "postgres", "--auth=" + auth,
                                             "--pwfile=" + pwfile.string(), "--no-sync"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
}

// Everything one proof needs, with a real cluster behind it. By default the cluster, the
// container's environment and the manifest share one password; the arguments change only the
// cluster's side.
struct Proof {
  LegacyHost host;
  LinuxRuntime context;
  Intent intent;
  // The server needs time to start, so early attempts may fail. 100 attempts with 100 ms between
  // them allow about 10 seconds of pauses.
  ProbeTiming timing{
      .attempts = 100, .attempt_deadline = std::chrono::seconds(5), .pause = std::chrono::milliseconds(100)};

  explicit Proof(const std::string& auth = "scram-sha-256", const std::string& cluster_password = "s3cret") {
    // The fixture leaves PGDATA out of the container's environment. It is set before the
    // containers are copied into the intent below, so both sides have it.
    host.manifest.containers[1].env["PGDATA"] = host.manifest.postgres.pgdata;
    make_cluster(host, cluster_password, auth);
    host.save();
    context.podman.quadlet_dir = host.dir.path() / "etc" / "containers" / "systemd";
    context.podman.systemd_dir = host.dir.path() / "etc" / "systemd" / "system";
    // Copies to begin() without making room, so the destination must already hold the key's 32
    // bytes.
    std::ranges::copy(host.manifest.identity.cluster_secret_key, context.secret_naming_key.begin());
    intent.app.emplace();
    // A copy: a test that edits the manifest afterwards leaves the intent as it was.
    intent.adoption = host.manifest.containers;
  }
  std::string calls() const {
    return tolvane::harness::read_stand_in_file(host.dir.path(), "quadlet/calls.jsonl");
  }
  bool network_left() const {
    // inspect ends with 0 only when the network exists, so other exit codes count as gone.
    return tolvane::harness::run_program({"podman", "network", "inspect", "tolvane-adoption-check"})
               .exit_code == 0;
  }
};

TEST(AdoptionPasswordProof, EnforcedPasswordIsProven) {
  Proof p;
  auto r = verify_legacy_postgres(p.host.manifest, p.intent, p.context, p.timing);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const std::string calls = p.calls();
  // Other users of a machine can often read a process's arguments, so the password must travel
  // some other way.
  EXPECT_EQ(calls.find("s3cret"), std::string::npos) << "a password reached an argument list";
  EXPECT_NE(calls.find("--entrypoint=psql"), std::string::npos);
  // The quotes are those of the JSON log, so the option has to be an argument of its own. An
  // internal network keeps the check cut off from outside.
  EXPECT_NE(calls.find("\"--internal\""), std::string::npos);
  EXPECT_FALSE(p.network_left());
  // A second run finds nothing of the first in its way.
  EXPECT_TRUE(verify_legacy_postgres(p.host.manifest, p.intent, p.context, p.timing).has_value());
}

TEST(AdoptionPasswordProof, Refusals) {
  {
    SCOPED_TRACE("a server that takes any password");
    // With "trust" the right password works, but so does a wrong one. The proof has to try a wrong
    // one too, or this server would pass.
    Proof p("trust");
    auto r = verify_legacy_postgres(p.host.manifest, p.intent, p.context, p.timing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "PostgreSQL TCP authentication trusts invalid password");
    EXPECT_FALSE(p.network_left());
  }
  {
    SCOPED_TRACE("the manifest's password is not the server's");
    Proof p("scram-sha-256", "another");
    // This case cannot succeed, so fewer attempts shorten the wait: 15 with 100 ms between them is
    // about 1.5 seconds of pauses.
    p.timing.attempts = 15;
    auto r = verify_legacy_postgres(p.host.manifest, p.intent, p.context, p.timing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "existing PostgreSQL password authentication failed");
    EXPECT_FALSE(p.network_left());
  }
  {
    SCOPED_TRACE("the container's own password differs");
    Proof p;
    // Changes only the container's environment; manifest.postgres.password remains s3cret, and the
    // two now contradict each other.
    p.host.manifest.containers[1].env["POSTGRES_PASSWORD"] = "other";
    auto r = verify_legacy_postgres(p.host.manifest, p.intent, p.context, p.timing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "effective and established PostgreSQL passwords conflict");
  }
  {
    SCOPED_TRACE("a network of that name made by someone else");
    Proof p;
    // The network has the expected name and is internal as well; only its label differs. The label
    // decides ownership, and a foreign network is refused rather than used.
    ASSERT_EQ(tolvane::harness::run_program({"podman", "network", "create", "--internal", "--label",
                                             "tolvane.adoption=someone-else", "tolvane-adoption-check"})
                  .exit_code,
              0);
    auto r = verify_legacy_postgres(p.host.manifest, p.intent, p.context, p.timing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "unowned verification network exists");
  }
}

}  // namespace
