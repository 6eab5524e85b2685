/*
 * Checks the text that the host code renders for Podman Quadlet units, the boot target and the
 * legacy route file, together with the parser that reads unit text back. Whole files are compared
 * byte for byte with hand-written golden files, while single rules start from a minimal valid spec
 * and change one thing at a time. Refusals are checked by their message and often by their kind.
 * The route file is compared with the output of a Python program, so that test needs python3 to be
 * installed.
 */
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/host/legacy_route.hpp>
#include <tolvane/host/quadlet.hpp>

namespace tolvane::host {
namespace {

namespace fs = std::filesystem;
using appliance::ContainerCheck;
using appliance::ContainerSpec;
using appliance::PublishedPort;
using appliance::VolumeSource;

// The golden directory is a sibling of the test data directory: x/data gives x/golden. A trailing
// slash in the macro would change that to x/data/golden.
const fs::path kGolden = fs::path(TOLVANE_HOST_TEST_DATA).parent_path() / "golden";

std::string golden(const std::string& name) {
  return harness::read_file(kGolden / name);
}

// A spec that renders without error and has no ports, secrets or swap limit, so a refusal or an
// extra line in a test can be traced to the field the test set.
ContainerSpec minimal_spec() {
  ContainerSpec spec;
  spec.name = "app-a";
  spec.description = "app-a";
  spec.image = "localhost/app@sha256:" + std::string(64, 'b');
  spec.memory = 1024;
  spec.cpu_millicores = 1500;
  return spec;
}

// The rendered text's lines that start with `prefix`.
std::vector<std::string> lines_with(const std::string& text, std::string_view prefix) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string row = text.substr(at, end - at);
    // Rows keep their order and repeats, so callers can check both the content and the number of
    // matching lines.
    if (row.starts_with(prefix)) found.push_back(row);
    at = end + 1;
  }
  return found;
}

TEST(QuadletText, EscapeUnitValue) {
  // A unit value is put in quotes even when it is empty or plain. The percent sign is doubled
  // because systemd would otherwise expand it as a specifier.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"50%", "\"50%%\""},
      {"a\\nb", "\"a\\\\nb\""},  // a backslash before 'n' is doubled, not read as a line feed
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"K=V w", "\"K=V w\""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(escape_unit_value(in), out) << in;
}

TEST(QuadletText, QuoteExecArgument) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"valkey-server", "valkey-server"},
      {"a-b=c", "a-b=c"},
      {"/run/secrets/redis.conf", "/run/secrets/redis.conf"},
      {"user@host:1,2+3", "user@host:1,2+3"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"$HOME", "\"$$HOME\""},
      {"100%", "\"100%%\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(quote_exec_argument(in), out) << in;
}

TEST(QuadletText, ProbeMatchesHandWrittenFiles) {
  auto files = run_quadlet_preflight();
  ASSERT_TRUE(files) << files.error().display();
  // The loop below compares the files that were returned, so a missing one would go unnoticed
  // without this count.
  ASSERT_EQ(files->size(), 3u);
  for (const auto& [name, text] : *files)
    EXPECT_EQ(text, golden(name)) << name;
  auto printed = quadlet_preflight_json();
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed, golden("quadlet-probe.json"));
}

TEST(QuadletText, ContainerUnitsMatchHandWrittenFiles) {
  // A SHA-256 digest has 64 hex digits, so the image references have a realistic form.
  const std::string digest(64, 'c');
  // The database unit as the runtime builds it for PostgreSQL.
  ContainerSpec postgres;
  postgres.name = "postgres";
  postgres.description = "postgres";
  postgres.image = "docker.io/library/postgres@sha256:" + digest;
  postgres.labels = {{"tolvane.release", "persistent"}};
  postgres.environment = {{"POSTGRES_DB", "postgres"}, {"POSTGRES_USER", "postgres"}};
  postgres.secrets = {{"POSTGRES_PASSWORD", "tolvane-" + std::string(64, '1')}};
  postgres.mounts = {
      {.source = {VolumeSource::Kind::Unit, "postgres"}, .target = "/var/lib/postgresql/data"}};
  // Loopback only, in contrast to the app slot below, which also publishes public ports.
  postgres.ports = {PublishedPort{.port = 5432, .loopback_only = true}};
  postgres.memory = 536870912;
  postgres.cpu_millicores = 1000;
  // Valkey, with its configuration as a file secret.
  ContainerSpec valkey;
  valkey.name = "redis";
  valkey.description = "redis";
  valkey.image = "docker.io/valkey/valkey@sha256:" + digest;
  // The path must equal the target of the file secret below, since that is where the configuration
  // appears in the container.
  valkey.command = {"valkey-server", "/run/secrets/redis.conf"};
  valkey.file_secrets = {
      {.secret = "tolvane-" + std::string(64, '2'), .target = "/run/secrets/redis.conf", .mode = 0444}};
  valkey.mounts = {{.source = {VolumeSource::Kind::Unit, "redis"}, .target = "/data"}};
  valkey.memory = 268435456;
  // The swap is added to the memory to give Podman's combined limit: 268435456 + 268435456 =
  // 536870912. The PostgreSQL spec leaves the field unset.
  valkey.memory_swap = 268435456;
  valkey.cpu_millicores = 1000;
  // An app slot: environment and file secrets, two public ports and one loopback port.
  ContainerSpec app;
  app.name = "app-b";
  app.description = "app-b";
  app.image = "registry.example:5000/shop@sha256:" + digest;
  // The ingress label lists the public ports 8080 and 8443 and leaves out the loopback port 9000.
  // It is plain data here, so a change to the ports below means changing it by hand.
  app.labels = {
      {"tolvane.release", "7"}, {"tolvane.incarnation", "app-b-7"}, {"tolvane.ingress-ports", "8080,8443"}};
  app.secrets = {{"DATABASE_URL", "tolvane-" + std::string(64, '3')},
                 {"SHOP_KEY", "tolvane-" + std::string(64, '4')}};
  // Mode 0400 lets the owner alone read the file, so this secret names one. The Valkey secret has
  // no owner and is readable by all with 0444.
  app.file_secrets = {{.secret = "tolvane-" + std::string(64, '5'),
                       .target = "/etc/shop/tls.pem",
                       .owner = {{101, 102}},
                       .mode = 0400}};
  app.mounts = {{.source = {VolumeSource::Kind::Unit, "uploads"}, .target = "/srv/uploads"}};
  app.ports = {{.port = 8080}, {.port = 8443}, {.port = 9000, .loopback_only = true}};
  app.memory = 1073741824;
  // Chosen for its zeros: 2005 millicores must become 2.005, which fails if the fraction is not
  // padded to three digits.
  app.cpu_millicores = 2005;
  // An adopted PostgreSQL: the legacy data in place, checked before every start.
  ContainerSpec adopted = postgres;
  // This replaces the whole list, so the managed volume copied from `postgres` is gone. Name,
  // image, label, password secret, port and limits stay as copied.
  adopted.mounts = {
      {.source = {VolumeSource::Kind::HostPath, "/srv/legacy/pg"}, .target = "/var/lib/postgresql/data"},
      {.source = {VolumeSource::Kind::Named, "legacy_socket"},
       .target = "/run/postgresql",
       .read_only = true,
       .relabel = true}};
  // The password secret is a separate field and survives this.
  adopted.environment.clear();
  adopted.command = {"postgres", "-c", "shared_buffers=128MB"};
  adopted.user = "999:999";
  // The checks cover the same host directory and named volume as the mounts above, so the paths in
  // both lists have to be changed together.
  adopted.checks = {{.kind = ContainerCheck::Kind::NonEmptyFile, .value = "/srv/legacy/pg/PG_VERSION"},
                    {.kind = ContainerCheck::Kind::Directory, .value = "/srv/legacy/pg"},
                    {.kind = ContainerCheck::Kind::Volume, .value = "legacy_socket"}};
  const std::vector<std::pair<ContainerSpec, std::string>> cases = {
      {postgres, "postgres.container"},
      {valkey, "redis.container"},
      {app, "app-b.container"},
      {adopted, "adopted-postgres.container"},
  };
  for (const auto& [spec, file] : cases) {
    auto text = render_quadlet_container(spec);
    ASSERT_TRUE(text) << file << ": " << text.error().display();
    EXPECT_EQ(*text, golden(file)) << file;
    // The parser refuses lines it does not understand, so this ties the two together: a new kind
    // of line in the renderer must also be readable by the parser.
    EXPECT_TRUE(parse_unit_sections(*text)) << file;
  }
}

TEST(QuadletText, ContainerLineRules) {
  struct Case {
    std::uint32_t cpu;
    std::string expected;
  };
  // Millicores are split into whole CPUs and three digits: 250 gives 0 and 250, 2005 gives 2 and
  // 005.
  for (const auto& [cpu, expected] :
       std::vector<Case>{{0, "0.000"}, {250, "0.250"}, {1500, "1.500"}, {2005, "2.005"}}) {
    ContainerSpec spec = minimal_spec();
    spec.cpu_millicores = cpu;
    auto text = render_quadlet_container(spec);
    ASSERT_TRUE(text);
    // Comparing with a one-element list also shows that the line occurs once and that no swap
    // option is added when the swap is unset.
    EXPECT_EQ(lines_with(*text, "PodmanArgs=--memory="),
              std::vector<std::string>{"PodmanArgs=--memory=1024 --cpus=" + expected});
  }
  // Only loopback ports: no bridge line; one public port among several: exactly one.
  ContainerSpec spec = minimal_spec();
  spec.ports = {{.port = 1, .loopback_only = true}, {.port = 2, .loopback_only = true}};
  EXPECT_TRUE(lines_with(*render_quadlet_container(spec), "ExecStartPost=").empty());
  // The spec keeps its two loopback ports, so it now has one public port among three, and two
  // among four after the next line. The bridge line still must not be repeated.
  spec.ports.push_back({.port = 3});
  spec.ports.push_back({.port = 4});
  EXPECT_EQ(lines_with(*render_quadlet_container(spec), "ExecStartPost=").size(), 1u);
  // Swap: zero gives the memory itself; a sum past 64 bits is refused.
  spec.memory_swap = 0;
  EXPECT_EQ(lines_with(*render_quadlet_container(spec), "PodmanArgs=--memory=")[0],
            "PodmanArgs=--memory=1024 --cpus=1.500 --memory-swap=1024");
  // The largest 64-bit value plus 1 would wrap around to 0, so the sum must be refused before it
  // reaches the unit.
  spec.memory = std::numeric_limits<std::uint64_t>::max();
  spec.memory_swap = 1;
  auto refused = render_quadlet_container(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HostError::Kind::InvalidInput);
  EXPECT_EQ(refused.error().message, "swap limit overflow");
  // The same memory plus 0 still fits, which shows that the sum is refused and not the large value
  // itself.
  spec.memory_swap = 0;
  EXPECT_TRUE(render_quadlet_container(spec));
  // A secret file without owner ends with its mode; the last line ends in a line feed.
  spec = minimal_spec();
  // The mode must come out in octal with its leading zero. Printed as a decimal number, 0400 would
  // read 256.
  spec.file_secrets = {{.secret = "s", .target = "/t", .mode = 0400}};
  auto text = render_quadlet_container(spec);
  ASSERT_TRUE(text);
  EXPECT_EQ(lines_with(*text, "Secret="),
            std::vector<std::string>{"Secret=s,type=mount,target=/t,mode=0400"});
  EXPECT_TRUE(text->ends_with("ExecStop=/usr/bin/podman stop --ignore --time -1 app-a\n"));
}

TEST(QuadletText, ContainerNameAndControlCharactersRefused) {
  // Empty, with a space, with a slash and with a line feed: each breaks the name in a different
  // way.
  for (std::string_view name : {"", "app a", "app/a", "app\n"}) {
    ContainerSpec spec = minimal_spec();
    spec.name = name;
    auto refused = render_quadlet_container(spec);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "invalid container name");
  }
  // Every text that goes into a line unescaped: a line feed there would add a directive of its own.
  using Edit = void (*)(ContainerSpec&, const std::string&);
  // Each row puts the given text into one field and leaves the rest of the minimal spec alone. A
  // new field that is written unescaped needs its own row here.
  const std::vector<std::pair<std::string_view, Edit>> fields = {
      {"description", [](ContainerSpec& s, const std::string& v) { s.description = v; }},
      {"image", [](ContainerSpec& s, const std::string& v) { s.image = v; }},
      {"label key",
       [](ContainerSpec& s, const std::string& v) {
         s.labels = {{v, "x"}};
       }},
      {"label value",
       [](ContainerSpec& s, const std::string& v) {
         s.labels = {{"k", v}};
       }},
      {"user", [](ContainerSpec& s, const std::string& v) { s.user = v; }},
      {"hostname", [](ContainerSpec& s, const std::string& v) { s.hostname = v; }},
      {"env secret name",
       [](ContainerSpec& s, const std::string& v) {
         s.secrets = {{"K", v}};
       }},
      {"env secret target",
       [](ContainerSpec& s, const std::string& v) {
         s.secrets = {{v, "s"}};
       }},
      {"file secret name",
       [](ContainerSpec& s, const std::string& v) { s.file_secrets = {{.secret = v, .target = "/t"}}; }},
      {"file secret target",
       [](ContainerSpec& s, const std::string& v) { s.file_secrets = {{.secret = "s", .target = v}}; }},
      {"volume source",
       [](ContainerSpec& s, const std::string& v) {
         s.mounts = {{.source = {VolumeSource::Kind::HostPath, v}, .target = "/t"}};
       }},
      {"volume target",
       [](ContainerSpec& s, const std::string& v) {
         s.mounts = {{.source = {VolumeSource::Kind::Named, "v"}, .target = v}};
       }},
      {"check path",
       [](ContainerSpec& s, const std::string& v) {
         s.checks = {{.kind = ContainerCheck::Kind::Directory, .value = v}};
       }},
  };
  for (const auto& [field, edit] : fields) {
    // The first value would start a directive of its own on the second line. The others show that
    // carriage return, DEL and a low control character are refused too, not just the line feed.
    for (const std::string& bad : {std::string("x\nExecStartPre=/bin/evil"), std::string("x\ry"),
                                   std::string("x\x7fy"), std::string("x\x01y", 3)}) {
      ContainerSpec spec = minimal_spec();
      edit(spec, bad);
      auto refused = render_quadlet_container(spec);
      ASSERT_FALSE(refused) << field;
      EXPECT_EQ(refused.error().kind, HostError::Kind::InvalidInput) << field;
      EXPECT_EQ(refused.error().message, "invalid container unit value") << field;
    }
    // The counterpart: with a plain value the same edit renders, so the refusals above come from
    // the control character and not from setting the field.
    ContainerSpec spec = minimal_spec();
    edit(spec, "plain-value");
    EXPECT_TRUE(render_quadlet_container(spec)) << field;
  }
  // The environment and the command are escaped, so control characters there are fine.
  ContainerSpec spec = minimal_spec();
  spec.environment = {{"K", "a\nb"}};
  spec.command = {"echo", "a\nb"};
  auto text = render_quadlet_container(spec);
  ASSERT_TRUE(text);
  // The line feed has become a backslash and an n, so the value stays on one line.
  EXPECT_EQ(lines_with(*text, "Environment="), std::vector<std::string>{"Environment=\"K=a\\nb\""});
  EXPECT_EQ(lines_with(*text, "Exec="), std::vector<std::string>{"Exec=echo \"a\\nb\""});
}

TEST(QuadletText, VolumeAndBootUnits) {
  EXPECT_EQ(*render_volume_unit("postgres"), "[Volume]\nVolumeName=tolvane-postgres\n");
  for (std::string_view bad : {"", "a b", "../x"})
    EXPECT_EQ(render_volume_unit(bad).error().message, "invalid volume");
  EXPECT_EQ(*render_boot_unit({"app-a", "app-b", "postgres", "redis"}), golden("tolvane-apps.target"));
  // With nothing selected the Wants line is still written, with an empty value, and the unit stays
  // complete.
  EXPECT_EQ(*render_boot_unit({}),
            "[Unit]\nDescription=Tolvane boot selection\nWants=\nAfter=network-online.target\n\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // One bad name among good ones refuses the whole unit; it is not skipped.
  auto refused = render_boot_unit({"app-a", "bad name"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid boot unit");
}

TEST(QuadletText, ParseUnitSections) {
  // The input mixes CRLF and LF, has blank lines and ends without a line feed, and all of that
  // must be accepted. A row is split at its first equals sign, so Image=a=b gives the value a=b.
  auto parsed = parse_unit_sections(
      "[Unit]\r\nDescription=Tolvane x\r\n\n[Container]\nImage=a=b\nPodmanArgs=--one\nPodmanArgs=--two\n"
      "Label= spaced \nEmpty=\n[Service]\nExecStop=x");
  ASSERT_TRUE(parsed);
  // The key is the section header with its brackets plus the directive name. Repeated directives
  // collect their values in file order, and spaces around a value are kept.
  const UnitSections expected = {
      {{"[Unit]", "Description"}, {"Tolvane x"}},
      {{"[Container]", "Image"}, {"a=b"}},
      {{"[Container]", "PodmanArgs"}, {"--one", "--two"}},
      {{"[Container]", "Label"}, {" spaced "}},
      {{"[Container]", "Empty"}, {""}},
      {{"[Service]", "ExecStop"}, {"x"}},
  };
  EXPECT_EQ(*parsed, expected);
  // In order: a directive before any section, a row without an equals sign, an empty key, a dash
  // in a key, a comment, a section the parser does not know, and a key with a leading space. The
  // parser refuses such text as a whole.
  for (std::string_view unreadable :
       {"Image=x\n[Unit]\n", "[Unit]\nno equals\n", "[Unit]\n=value\n", "[Unit]\nKey-Name=v\n",
        "[Unit]\n# comment\n", "[Network]\nNetworkName=tolvane\n", "[Unit]\n Key=v\n"})
    EXPECT_FALSE(parse_unit_sections(unreadable)) << unreadable;
  // Empty text is a valid result with no entries, not an error.
  EXPECT_EQ(parse_unit_sections(""), UnitSections{});
}

TEST(QuadletText, PathExists) {
  harness::TempDir dir;
  // Comparing with true checks the value inside the result. EXPECT_TRUE on the result would also
  // pass for a held false.
  EXPECT_EQ(path_exists(dir.path()), true);
  EXPECT_EQ(path_exists(dir.path() / "missing"), false);
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  EXPECT_EQ(path_exists(dir.path() / "dangling"), true);  // the link itself is there
  harness::write_file(dir.path() / "file", "x");
  // The parent is a regular file, so the lookup fails for a reason other than a missing entry.
  // That has to be reported as an error and not as false.
  auto through_file = path_exists(dir.path() / "file" / "below");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind, HostError::Kind::Os);
}

TEST(LegacyRoute, MatchesPythonOracle) {
  struct Case {
    appliance::Slot slot;
    std::uint16_t port;
    std::string host;
  };
  // The rows take both ends of the port range, a host whose mixed case must be kept, and a host
  // made of punctuation alone, which is accepted because just the characters are checked.
  const std::vector<Case> cases = {{appliance::Slot::B, 1, "a"},
                                   {appliance::Slot::A, 65535, "Shop.Example.COM"},
                                   {appliance::Slot::A, 8080, "-."}};
  for (const auto& c : cases) {
    auto text = render_legacy_route_file(c.slot, c.port, c.host);
    ASSERT_TRUE(text) << c.host;
    const std::string slot(appliance::slot_name(c.slot));
    // The sorted keys and the indent of 2 fix the layout, so the order in which the dictionary is
    // written here does not matter.
    const std::string program =
        "import json,sys\n"
        "slot,port,host=sys.argv[1],sys.argv[2],sys.argv[3]\n"
        "v={'http':{'routers':{'app':{'rule':'Host(`%s`)'%host,'service':'app','middlewares':['identity']}},"
        "'services':{'app':{'loadBalancer':{'servers':[{'url':'http://%s:%s'%(slot,port)}]}}},"
        "'middlewares':{'identity':{'headers':{'customResponseHeaders':{'X-Tolvane-Slot':slot}}}}}}\n"
        "sys.stdout.write(json.dumps(v,indent=2,sort_keys=True))\n";
    // Slot, port and host travel as arguments and are not pasted into the program, so they need no
    // Python quoting.
    auto oracle = harness::run_program({"python3", "-c", program, slot, std::to_string(c.port), c.host});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    EXPECT_EQ(*text, oracle.out) << c.host;
    EXPECT_TRUE(text->ends_with('}'));
  }
  // Port 0 and the empty host are refused, and so is a host with an underscore, a space, a colon
  // or a non-ASCII letter. The slot is valid throughout, so the refusal comes from the port or the
  // host.
  for (const auto& [port, host] : std::vector<std::pair<std::uint16_t, std::string>>{
           {0, "a"}, {80, ""}, {80, "a_b"}, {80, "a b"}, {80, "a:1"}, {80, "caf\xC3\xA9"}}) {
    auto refused = render_legacy_route_file(appliance::Slot::A, port, host);
    ASSERT_FALSE(refused) << host;
    EXPECT_EQ(refused.error().kind, HostError::Kind::InvalidInput);
    EXPECT_EQ(refused.error().message, "invalid route");
  }
}

}  // namespace
}  // namespace tolvane::host
