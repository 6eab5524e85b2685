/*
 * Checks how facts measured on a machine become a rating of two backends, WSL containers and
 * Hyper-V, and a recommendation between them. The table test starts each row from one good machine
 * and changes a few facts, so a different verdict can be traced to those facts. Further tests
 * cover refused facts, the WSL version check, reading facts from JSON and writing the report. The
 * last test runs the whole path, from the PowerShell command through parsing and rating, with a
 * control file deciding what the command answers.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/host/backend_options.hpp>

namespace tolvane::host {
namespace {

// An x64 workstation on a current build with everything in place, run as the local system account.
Facts ready_facts() {
  Facts f;
  f.version = 1;
  f.build = 26100;
  f.product_type = 1;
  f.processor_architecture = 9;
  f.logical_cpus = 8;
  f.total_memory_bytes = 32ull << 30;
  f.available_memory_bytes = 16ull << 30;
  f.hypervisor_present = true;
  f.virtualization_firmware = true;
  f.slat = true;
  f.virtual_machine_platform = "Enabled";
  // With no management and the role Disabled, Hyper-V rates SetupRequired. Rows that leave these
  // two facts and the architecture alone therefore expect enable_hyperv_role, unless
  // virtualization is missing.
  f.hyperv_management_available = false;
  f.hyperv_role = "Disabled";
  // Above the lowest supported version, which WslVersions below places at 3.0.3. Rows for a
  // machine without WSL reset the optional.
  f.wsl_service_version = "3.1.0";
  f.service_account = true;
  f.manufacturer = "m";
  f.model = "x";
  return f;
}

struct Row {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(Facts&);
  const char* wsl_reason;
  BackendAvailability wsl;
  const char* hyperv_reason;
  BackendAvailability hyperv;
  // Empty means that no backend is recommended, which the report allows even when one of them
  // could be set up.
  std::optional<Backend> recommended;
};

using A = BackendAvailability;

TEST(BackendRecommendation, RatingTable) {
  const Row rows[] = {
      {"ready", [](Facts&) {}, "service_runtime_reachable", A::Ready, "enable_hyperv_role", A::SetupRequired,
       Backend::WslContainers},
      {"build 17763", [](Facts& f) { f.build = 17763; }, "windows_release_unsupported", A::Blocked,
       "enable_hyperv_role", A::SetupRequired, Backend::Hyperv},
      {"build 17764", [](Facts& f) { f.build = 17764; }, "service_runtime_reachable", A::Ready,
       "enable_hyperv_role", A::SetupRequired, Backend::WslContainers},
      {"no virtualization",
       [](Facts& f) {
         // Losing these two facts makes both ratings Unknown, although virtualization_firmware is
         // still true from ready_facts().
         f.hypervisor_present = false;
         f.slat = false;
       },
       "virtualization_not_exposed", A::Unknown, "virtualization_not_exposed", A::Unknown, std::nullopt},
      {"platform disabled", [](Facts& f) { f.virtual_machine_platform = "Disabled"; },
       "verify_virtual_machine_platform", A::SetupRequired, "enable_hyperv_role", A::SetupRequired,
       Backend::WslContainers},
      {"administrator account",
       [](Facts& f) {
         // The row above shows that a disabled platform alone gives
         // verify_virtual_machine_platform. With both facts changed the account reason is
         // reported, so it takes precedence.
         f.service_account = false;
         f.virtual_machine_platform = "Disabled";
       },
       "verify_service_account", A::SetupRequired, "enable_hyperv_role", A::SetupRequired,
       Backend::WslContainers},
      {"server without wsl",
       [](Facts& f) {
         // Hyper-V could be set up here, yet nothing is recommended: a WSL rating of Unknown holds
         // the choice back, while a Blocked one, as on build 17763, lets it pass to Hyper-V.
         f.product_type = 3;
         f.wsl_service_version.reset();
       },
       "wsl_support_unverified", A::Unknown, "enable_hyperv_role", A::SetupRequired, std::nullopt},
      {"workstation 22000 without wsl",
       [](Facts& f) {
         // A missing WSL is only SetupRequired here, because product_type is still 1. The server
         // row above has a newer build and still ends as Unknown.
         f.build = 22000;
         f.wsl_service_version.reset();
       },
       "install_or_update_wsl", A::SetupRequired, "enable_hyperv_role", A::SetupRequired,
       Backend::WslContainers},
      {"hyper-v managed", [](Facts& f) { f.hyperv_management_available = true; }, "service_runtime_reachable",
       A::Ready, "verify_guest_execution", A::SetupRequired, Backend::WslContainers},
      {"hyper-v role removed",
       [](Facts& f) {
         // The old build blocks WSL, which would hand the choice to Hyper-V, but this role value
         // leaves Hyper-V Unknown, so there is no recommendation.
         f.hyperv_role = "Removed";
         f.build = 17000;
       },
       "windows_release_unsupported", A::Blocked, "hyperv_role_unverified", A::Unknown, std::nullopt},
      {"arm64 without wsl",
       [](Facts& f) {
         // Architecture 12 blocks Hyper-V outright, while WSL stays Unknown because its version is
         // missing and product_type is not 1.
         f.processor_architecture = 12;
         f.product_type = 2;
         f.wsl_service_version.reset();
       },
       "wsl_support_unverified", A::Unknown, "hyperv_architecture_unqualified", A::Blocked, std::nullopt},
      {"other architecture", [](Facts& f) { f.processor_architecture = 5; }, "architecture_unsupported",
       A::Blocked, "hyperv_architecture_unqualified", A::Blocked, std::nullopt},
  };
  for (const auto& r : rows) {
    // Fresh facts for each row, so that no change carries over into the next one.
    Facts f = ready_facts();
    r.change(f);
    auto report = recommend_backend(f);
    ASSERT_TRUE(report.has_value()) << r.what;
    // Guards the fixed indexes below: WSL containers come first and Hyper-V second, whatever their
    // ratings.
    ASSERT_EQ(report->options.size(), 2u);
    EXPECT_EQ(report->options[0].backend, Backend::WslContainers);
    EXPECT_EQ(report->options[0].reason, r.wsl_reason) << r.what;
    EXPECT_EQ(report->options[0].availability, r.wsl) << r.what;
    EXPECT_EQ(report->options[1].reason, r.hyperv_reason) << r.what;
    EXPECT_EQ(report->options[1].availability, r.hyperv) << r.what;
    EXPECT_EQ(report->recommended, r.recommended) << r.what;
    std::string_view text = report->recommendation;
    // The empty case has to be tested first, since the next branch dereferences the optional. Two
    // Blocked backends get the same opening text as an Unknown one.
    if (!r.recommended)
      EXPECT_TRUE(text.starts_with("Resolve unknown")) << r.what;
    else if (*r.recommended == Backend::Hyperv)
      EXPECT_TRUE(text.starts_with("WSL containers are unsupported")) << r.what;
    else
      EXPECT_TRUE(text.starts_with("Prefer WSL containers")) << r.what;
    // Recounts from the ratings what the report offers for selection: 2 for "ready" (Ready and
    // SetupRequired), 1 for "build 17763", 0 for "no virtualization". A backend can be selectable
    // without being recommended, as in "server without wsl".
    size_t selectable = 0;
    for (const auto& o : report->options)
      selectable += o.availability == A::Ready || o.availability == A::SetupRequired;
    EXPECT_EQ(report->selectable.size(), selectable) << r.what;
  }
}

TEST(BackendRecommendation, ImplausibleFactsAreRefused) {
  // The unary plus turns each lambda into a function pointer. Without it every lambda has its own
  // type and the braced list could not be deduced.
  for (auto change : {+[](Facts& f) { f.product_type = 0; }, +[](Facts& f) { f.logical_cpus = 0; },
                      +[](Facts& f) { f.available_memory_bytes = f.total_memory_bytes + 1; },
                      +[](Facts& f) { f.version = 2; }}) {
    Facts f = ready_facts();
    change(f);
    EXPECT_EQ(recommend_backend(f).error(), kInvalidFacts);
  }
}

TEST(BackendRecommendation, WslVersions) {
  // The parts are compared as numbers, so 3.0.10 passes although "10" sorts before "3" as text. A
  // fourth part and a leading plus sign are accepted.
  for (const char* yes : {"3.0.3", "3.1.0", "4.0.0.1", "+3.0.3", "3.0.10"})
    EXPECT_TRUE(wsl_version_supported(yes)) << yes;
  // 3.0.2 is just below the limit. Two parts are too few and five too many, and 4294967296 is
  // 2^32, one more than an unsigned 32-bit part can hold.
  for (const char* no : {"3.0.2", "2.9.9", "3.0", "3.0.3.1.2", "abc", "", "3..3", "3.0.4294967296", "3.0.-3"})
    EXPECT_FALSE(wsl_version_supported(no)) << no;
}

// An object left open after a comma: each test appends the remaining members and the closing
// brace, and so decides which of them are missing.
const std::string kFactsText =
    R"({"version":1,"build":26100,"product_type":1,"processor_architecture":9,"logical_cpus":4,)"
    R"("total_memory_bytes":100,"available_memory_bytes":50,"hypervisor_present":true,"virtualization_firmware":true,)"
    R"("slat":true,"virtual_machine_platform":"Enabled","hyperv_management_available":false,"hyperv_role":"Unknown",)";

TEST(BackendFacts, Reading) {
  const std::string tail = R"("service_account":true,"manufacturer":"m","model":"x"})";
  // The line end after the object is accepted, unlike the second value further down.
  auto no_version = parse_facts(kFactsText + tail + "\r\n");
  ASSERT_TRUE(no_version.has_value()) << no_version.error().display();
  EXPECT_FALSE(no_version->wsl_service_version.has_value());
  EXPECT_TRUE(parse_facts(kFactsText + R"("wsl_service_version":null,)" + tail).has_value());
  auto no_model = parse_facts(kFactsText + R"("service_account":true,"manufacturer":"m"})");
  EXPECT_NE(no_model.error().display().find("missing field `model`"), std::string::npos);
  EXPECT_NE(parse_facts(kFactsText + tail + "{}").error().display().find("trailing characters"),
            std::string::npos);
  std::string negative = kFactsText + tail;
  // Replaces the five digits of the build, giving "build":-1, to show that a sign is refused and
  // not wrapped into a large number.
  negative.replace(negative.find("26100"), 5, "-1");
  EXPECT_NE(parse_facts(negative).error().display().find("invalid value: integer `-1`, expected u32"),
            std::string::npos);
  std::string huge = kFactsText + tail;
  // The colon in the search text keeps it from matching inside 26100. The new number is 2^64, one
  // above the largest unsigned 64-bit value, so the reader takes it as floating point.
  huge.replace(huge.find(":100,"), 5, ":18446744073709551616,");
  EXPECT_NE(parse_facts(huge).error().display().find("floating point"), std::string::npos);
}

TEST(BackendFacts, ReportWritesNullRecommendation) {
  Facts f = ready_facts();
  // This architecture blocks both backends, which leaves the recommendation empty. The key must
  // then still be written, as null.
  f.processor_architecture = 5;
  auto text = backend_options_pretty(*recommend_backend(f));
  EXPECT_NE(text.find("\n  \"recommended\": null,\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"facts\": {\n    \"version\": 1,\n"));
}

// The real runner against the PowerShell stand-in, first on PATH, in a host root of the test's own.
struct DiscoverFixture : ::testing::Test {
  // Declared before host, whose initializer uses its path. Members are built in this order and
  // destroyed in reverse.
  harness::TempDir root;
  harness::StandInHost host{root.path()};
  void control(std::string_view text) {
    std::filesystem::create_directories(root.path() / "powershell");
    harness::write_file(root.path() / "powershell" / "backend-facts.control", text);
  }
};

TEST_F(DiscoverFixture, ReportsFromTheStandIn) {
  auto report = discover_backend_options(SystemCommandRunner());
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->facts.processor_architecture, 9u);
  EXPECT_GT(report->facts.total_memory_bytes, 0u);
  control("exit 1");
  EXPECT_EQ(discover_backend_options(SystemCommandRunner()).error().display(),
            "Windows capability discovery failed; no backend selected");
  // The command succeeds here, so the parser's message comes through instead of the general
  // discovery failure.
  control("output {\"version\":1}");
  EXPECT_NE(discover_backend_options(SystemCommandRunner()).error().display().find("missing field `build`"),
            std::string::npos);
  control("output " + kFactsText +
          R"("wsl_service_version":"3.0.3","service_account":true,"manufacturer":"m","model":"x"})");
  auto ready = discover_backend_options(SystemCommandRunner());
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->options[0].availability, BackendAvailability::Ready);
  control("output " + kFactsText + R"("service_account":true,"manufacturer":"m","model":"x"})" + "\n");
  EXPECT_EQ(discover_backend_options(SystemCommandRunner())->options[0].reason, "install_or_update_wsl");
  std::string bad = kFactsText + R"("service_account":true,"manufacturer":"m","model":"x"})";
  // The 16 characters replaced are the quoted key, the colon and the digit. The text still parses,
  // so the refusal comes from the plausibility check, with the same message as for facts built by
  // hand.
  bad.replace(bad.find("\"logical_cpus\":4"), 16, "\"logical_cpus\":0");
  control("output " + bad);
  EXPECT_EQ(discover_backend_options(SystemCommandRunner()).error().display(), kInvalidFacts);
}

}  // namespace
}  // namespace tolvane::host
