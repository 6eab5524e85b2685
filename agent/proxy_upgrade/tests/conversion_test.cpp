// The legacy ingress conversion, the artifact digest check and the probe server name: each check in its
// order, with the legacy settings a real previous installation carries.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

// A previous configuration with the given traefik section and top-level members in place of the defaults.
std::string legacy_config(
    const std::string& traefik,
    const std::string& flags = R"("acme_enabled":false,"acme_dns_challenge":false)",
    const std::string& paths = R"("state_dir":"C:\\x","route_path":"C:\\x\\proxy\\dynamic\\routes.yaml")") {
  // The three arguments are pasted in as raw text, so flags and paths must each be one or more
  // complete members without braces or outer commas. An empty string for either would leave a
  // doubled or trailing comma, and the parser would fail before the check a row is meant to reach.
  return R"({"server_url":"https://cp.example","traefik":)" + traefik + "," + flags + "," + paths + "}";
}

TEST(LegacyConversion, ConfigurationChecksInOrder) {
  // The new route path is built from the state directory, not from the old file name: C:\x gives
  // C:\x\shared-proxy\routes.json. The old route path still matters, because its parent, here
  // C:\x\proxy\dynamic, is the watched tree that the new path must stay out of.
  auto converted = migrate_legacy_traefik_config(legacy_config("{}"), R"(C:\ProgramData\TolvaneProxy)");
  ASSERT_TRUE(converted) << converted.error().display();
  // The whole document is compared as one string, so this also pins the member order, which is
  // alphabetical here although the input starts with server_url. It shows as well that unrelated
  // members survive while the traefik section and both ACME flags are gone.
  EXPECT_EQ(
      json::write_compact(*converted),
      R"({"ingress":{"mdns_interfaces":["*"]},"proxy_state_dir":"C:\\ProgramData\\TolvaneProxy",)"
      R"("route_path":"C:\\x\\shared-proxy\\routes.json","server_url":"https://cp.example","state_dir":"C:\\x"})");

  // Known members with no counterpart in the ingress section, such as image, ca_url and
  // environment_secrets, are accepted and dropped; only the ports are carried over. The email and
  // DNS provider have to be there because both flags are true, and flags that disagree with them
  // are refused in the rows below.
  auto full = migrate_legacy_traefik_config(
      legacy_config(
          R"({"image":"traefik:v3","ports":[80,443],"probe_port":8081,"tunnel_port":8082,"ca_url":null,)"
          R"("acme_email":"ops@example.com","dns_provider":"cloudflare","environment_secrets":{"A":"b"}})",
          R"("acme_enabled":true,"acme_dns_challenge":true)"),
      "/srv/proxy");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(json::write_compact(*full->find("ingress")),
            R"({"mdns_interfaces":["*"],"ports":[80,443],"probe_port":8081,"tunnel_port":8082})");
  EXPECT_EQ(full->find("acme_enabled"), nullptr);
  EXPECT_EQ(full->find("traefik"), nullptr);

  struct Row {
    std::string name;
    std::string input;
    std::string error;  // "*": starts with
  };
  // Stands in for the flags fragment so that both ACME flags are missing while the joined text
  // stays valid JSON. The row using it has two faults at once, and the error it expects proves
  // that unknown traefik members are checked before the flags.
  const std::string no_flags = R"("other":1)";
  const std::vector<Row> rows = {
      {"not JSON", "{", "*EOF while parsing"},
      {"not an object", "[]", std::string(kConfigObjectRequired)},
      {"no traefik", R"({"acme_enabled":false})", std::string(kLegacyConfigRequired)},
      {"traefik not an object", legacy_config("[]"), std::string(kLegacyListenerRequired)},
      {"unknown traefik member", legacy_config(R"({"middlewares":{}})"),
       std::string(kUnsupportedLegacyPolicy)},
      {"unknown member before missing flags", legacy_config(R"({"middlewares":{}})", no_flags),
       std::string(kUnsupportedLegacyPolicy)},
      {"no ACME flag", legacy_config("{}", R"("acme_dns_challenge":false)"), std::string(kAcmeFlagRequired)},
      {"ACME flag a string", legacy_config("{}", R"("acme_enabled":"no","acme_dns_challenge":false)"),
       std::string(kAcmeFlagRequired)},
      {"no DNS flag", legacy_config("{}", R"("acme_enabled":false)"), std::string(kDnsFlagRequired)},
      {"ACME without email",
       legacy_config(R"({"acme_email":null})", R"("acme_enabled":true,"acme_dns_challenge":false)"),
       std::string(kInconsistentCertificatePolicy)},
      {"email without ACME", legacy_config(R"({"acme_email":"a@b"})"),
       std::string(kInconsistentCertificatePolicy)},
      {"DNS provider without DNS challenge", legacy_config(R"({"dns_provider":"x"})"),
       std::string(kInconsistentCertificatePolicy)},
      {"no route path",
       legacy_config("{}", R"("acme_enabled":false,"acme_dns_challenge":false)", R"("state_dir":"C:\\x")"),
       std::string(kRoutePathRequired)},
      {"no state dir",
       legacy_config("{}", R"("acme_enabled":false,"acme_dns_challenge":false)",
                     R"("route_path":"C:\\r\\a.yaml")"),
       std::string(kStateDirRequired)},
      {"intent inside the watched tree",
       legacy_config("{}", R"("acme_enabled":false,"acme_dns_challenge":false)",
                     R"("state_dir":"C:\\x","route_path":"C:\\x\\shared-proxy\\old.yaml")"),
       std::string(kRouteIntentInsideWatchedTree)},
      {"watched tree is the state dir, other case of drive",
       legacy_config("{}", R"("acme_enabled":false,"acme_dns_challenge":false)",
                     R"("state_dir":"c:\\x","route_path":"C:\\x\\routes.yaml")"),
       std::string(kRouteIntentInsideWatchedTree)},
      {"relative state dir",
       legacy_config("{}", R"("acme_enabled":false,"acme_dns_challenge":false)",
                     R"("state_dir":"x","route_path":"C:\\r\\routes.yaml")"),
       std::string(kRouteIntentInsideWatchedTree)},
      {"relative route path",
       legacy_config("{}", R"("acme_enabled":false,"acme_dns_challenge":false)",
                     R"("state_dir":"C:\\x","route_path":"routes.yaml")"),
       std::string(kRouteIntentInsideWatchedTree)},
      {"route path without a parent",
       legacy_config("{}", R"("acme_enabled":false,"acme_dns_challenge":false)",
                     R"("state_dir":"C:\\x","route_path":"C:\\")"),
       std::string(kRouteDirectoryRequired)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = migrate_legacy_traefik_config(row.input, "/srv/proxy");
    // ASSERT rather than EXPECT, because the lines below read the error, which a successful result
    // does not hold. The converted document is printed only when a row unexpectedly passes.
    ASSERT_FALSE(result) << json::write_compact(*result);
    // The leading star is a marker in the table and not part of the message, so it is cut off
    // before comparing. Prefix matching leaves the rest of the parser's message, after "EOF while
    // parsing", unpinned.
    if (row.error.starts_with("*"))
      EXPECT_TRUE(result.error().display().starts_with(row.error.substr(1))) << result.error().display();
    else
      EXPECT_EQ(result.error().display(), row.error);
  }

  // A proxy state directory that is not UTF-8 cannot be written into the configuration.
  auto bad_path = migrate_legacy_traefik_config(legacy_config("{}"), "/srv/\xff");
  ASSERT_FALSE(bad_path);
  // The byte 0xff cannot occur in UTF-8 text. The expected message is one of proxy_control's own,
  // not one of the conversion constants used in the rows above.
  EXPECT_EQ(bad_path.error().display(), proxy_control::messages::kInvalidUtf8Path);
}

TEST(LegacyConversion, TuningAndLimits) {
  // An empty object is valid input and yields a complete set of defaults. Sizes come out in bytes
  // although the legacy keys count MiB: the buffer defaults to 1 MiB, or 1048576, and the spool to
  // 1024 MiB, or 1073741824.
  auto defaults = convert_legacy_tuning("{}");
  ASSERT_TRUE(defaults) << defaults.error().display();
  EXPECT_EQ(defaults->request_buffer_bytes, 1048576u);
  // Zero is a legitimate value for the body limit, whereas a request buffer of zero is refused in
  // the rows below.
  EXPECT_EQ(defaults->max_request_body_bytes, 0u);
  EXPECT_EQ(defaults->max_spool_bytes, 1073741824u);
  EXPECT_EQ(defaults->max_connections, 4096u);
  EXPECT_EQ(defaults->connect_timeout_seconds, 10u);
  EXPECT_EQ(defaults->handshake_timeout_seconds, 10u);
  EXPECT_EQ(defaults->idle_timeout_seconds, 180u);
  // Unlike the connect, handshake and idle timeouts, the read and write timeouts get no nonzero
  // default; they carry a value only when the legacy file gives one, as the next case does.
  EXPECT_FALSE(defaults->read_timeout_seconds);
  EXPECT_FALSE(defaults->write_timeout_seconds);
  auto given = convert_legacy_tuning(
      R"({"max_request_body_mib":64,"request_buffer_mib":4,"read_timeout_seconds":30,"write_timeout_seconds":45})");
  ASSERT_TRUE(given) << given.error().display();
  EXPECT_EQ(given->max_request_body_bytes, 64u * 1048576);
  EXPECT_EQ(given->request_buffer_bytes, 4u * 1048576);
  EXPECT_EQ(given->read_timeout_seconds, 30u);
  EXPECT_EQ(given->write_timeout_seconds, 45u);

  struct Row {
    std::string name;
    std::string input;
    std::string error;
  };
  // 2^43 MiB times 2^20 bytes is 2^63, one more than a signed 64-bit integer can hold, so
  // 8796093022208 is the first value refused for either size. An unknown key is an error that
  // names the key, so a misspelt setting is not silently lost.
  const std::vector<Row> rows = {
      {"buffer 0", R"({"request_buffer_mib":0})", std::string(kInvalidBodyBufferPolicy)},
      {"body at 2^43 MiB", R"({"max_request_body_mib":8796093022208})",
       std::string(kInvalidBodyBufferPolicy)},
      {"buffer at 2^43 MiB", R"({"request_buffer_mib":8796093022208})",
       std::string(kInvalidBodyBufferPolicy)},
      {"unknown key", R"({"max_body":1})", "*unknown field `max_body`"},
      {"not JSON", "", "*EOF while parsing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = convert_legacy_tuning(row.input);
    ASSERT_FALSE(result);
    if (row.error.starts_with("*"))
      EXPECT_TRUE(result.error().display().starts_with(row.error.substr(1))) << result.error().display();
    else
      EXPECT_EQ(result.error().display(), row.error);
  }
  // Just below the bound the product still fits in 64 bits and the body/buffer check lets it through.
  auto largest = convert_legacy_tuning(R"({"max_request_body_mib":8796093022207})");
  // The product here is 2^63 - 1048576. The assertion accepts success or any other error, so it
  // pins only that the size check is not what refuses this value.
  EXPECT_TRUE(largest || largest.error().display() != kInvalidBodyBufferPolicy);

  // Only the two traefik names change; agent_mib passes through with its value. The exact text is
  // compared, so the two-space indent and the absence of a final newline are pinned too.
  auto renamed = convert_legacy_limits(R"({"agent_mib":256,"traefik_mib":128,"traefik_swap_mib":64})");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(*renamed, "{\n  \"agent_mib\": 256,\n  \"proxy_mib\": 128,\n  \"proxy_swap_mib\": 64\n}");
  // The two keys are renamed independently: a swap limit alone does not bring a proxy_mib with it.
  auto swap_only = convert_legacy_limits(R"({"traefik_swap_mib":32})");
  ASSERT_TRUE(swap_only);
  EXPECT_EQ(*swap_only, "{\n  \"proxy_swap_mib\": 32\n}");
  // When the old and the new name of one limit are both present, the conversion refuses instead of
  // picking a value, here 1 or 2.
  EXPECT_EQ(convert_legacy_limits(R"({"traefik_mib":1,"proxy_mib":2})").error().display(),
            kAmbiguousProxyLimits);
  EXPECT_EQ(convert_legacy_limits(R"({"traefik_swap_mib":1,"proxy_swap_mib":2})").error().display(),
            kAmbiguousProxyLimits);
  EXPECT_EQ(convert_legacy_limits("[]").error().display(), kLimitsObjectRequired);
  // Limits that already use the new name keep their content and are only reformatted, so
  // converting this output again would give the same text.
  EXPECT_EQ(*convert_legacy_limits(R"({"proxy_mib":2})"), "{\n  \"proxy_mib\": 2\n}");
}

TEST(LegacyConversion, ArtifactDigest) {
  harness::TempDir dir;
  const fs::path file = dir.path() / "tolvane-agent.exe";
  harness::write_file(file, "the executable");
  const std::string digest = platform::sha256_hex("the executable");
  // The link leads to the very bytes the digest was taken from, so its refusal in the table can
  // only be due to its being a link.
  fs::create_symlink(file, dir.path() / "link.exe");
  fs::create_directory(dir.path() / "dir");
  // Opening a FIFO for reading normally blocks until a writer opens it, and no writer exists here.
  // A check that opened the path without guarding against this would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Only the digits a to f change, giving the same digest in a spelling the check must refuse.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Row {
    std::string name;
    fs::path path;
    std::string expected;
    std::string error;  // empty: passes; "*": starts with
  };
  const std::string integrity(kArtifactIntegrityFailure);
  // Everything that exists but does not qualify gets the one integrity error, whether the fault
  // lies in the kind of file or in the digest text. Only a missing file differs: it reports the
  // system's message followed by the path.
  const std::vector<Row> rows = {
      {"the file", file, digest, ""},
      {"a link to the file", dir.path() / "link.exe", digest, integrity},
      {"upper-case digest", file, upper, integrity},
      {"other digest", file, platform::sha256_hex("other"), integrity},
      {"short digest", file, digest.substr(1), integrity},
      {"a directory", dir.path() / "dir", digest, integrity},
      {"a FIFO does not hold the check", dir.path() / "fifo", digest, integrity},
      {"missing", dir.path() / "missing.exe", digest,
       "No such file or directory (os error 2): " + (dir.path() / "missing.exe").string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = verify_artifact_sha256(row.path, row.expected);
    if (row.error.empty()) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), row.error);
    }
  }
}

TEST(LegacyConversion, ProbeServerName) {
  // A leading "*." is replaced by "tolvane-upgrade." and the rest keeps its case, so *.Example.COM
  // becomes tolvane-upgrade.Example.COM. Other names are lowercased in their ASCII letters only:
  // in Ünï.Example the E changes and the Ü does not. A bare "*" has no dot after it and comes back
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"*.Example.COM", "tolvane-upgrade.Example.COM"},
      {"App.Example.COM", "app.example.com"},
      {"A", "a"},
      {"", ""},
      {"*", "*"},
      {"Ünï.Example", "Ünï.example"},
  };
  for (const auto& [in, out] : rows)
    EXPECT_EQ(probe_server_name(in), out) << in;
}

}  // namespace
}  // namespace tolvane::agent
