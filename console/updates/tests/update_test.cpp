// The update check: reading a published body, SemVer order, the header's text, and the HTTPS request
// against python's http.server with its own CA as the host's trust roots.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <tolvane/console/updates/update_check.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/test_certificates.hpp>

namespace tolvane::console::updates {
namespace {

using namespace std::chrono_literals;

// Folds version and error into one string, so a table row can expect either.
std::string outcome_text(const UpdateOutcome& o) {
  return o ? o->text() : o.error();
}

// The accepted rows cover trimming of no-break and ideographic spaces as well as ASCII ones.
// 18446744073709551616 is one more than 64 bits can hold. Literals with hex escapes are split
// because an escape would otherwise swallow the digits that follow it.
TEST(ConsoleUpdateBody, PublishedBodiesAsReadOrRefused) {
  const std::pair<std::string, std::string> rows[] = {
      {"1.3.0", "1.3.0"},
      {"v1.3.0", "1.3.0"},
      {" v1.3.0\r\n", "1.3.0"},
      {"\xc2\xa0"
       "1.3.0\xe3\x80\x80",
       "1.3.0"},
      {"1.3.0-rc.1+build.5", "1.3.0-rc.1+build.5"},
      {"1.0.0-0A.is.legal", "1.0.0-0A.is.legal"},
      {"1.0.0+001", "1.0.0+001"},
      {"V1.3.0", "Update check unavailable"},
      {"vv1.3.0", "Update check unavailable"},
      {"1.3", "Update check unavailable"},
      {"01.3.0", "Update check unavailable"},
      {"1.3.0-01", "Update check unavailable"},
      {"1.3.0-", "Update check unavailable"},
      {"1.3.0+", "Update check unavailable"},
      {"1.3.0-a..b", "Update check unavailable"},
      {"1.3.0 x", "Update check unavailable"},
      {"18446744073709551616.0.0", "Update check unavailable"},
      {"", "Update check unavailable"},
      {"\xff"
       "1.3.0",
       "Update check unavailable"},
  };
  for (const auto& [body, text] : rows)
    EXPECT_EQ(outcome_text(parse_update_body(body)), text) << body;
}

// Each neighbouring pair pins one rule: a shorter list before a longer one, numbers before words,
// 2 before 11 by value, a pre-release before its release, and build identifiers as the last
// tie-break.
TEST(ConsoleUpdateBody, SemVerPrecedence) {
  // Ascending.
  const char* order[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",    "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+build",      "1.0.0+build.1", "1.0.1",        "1.10.0",
      "2.0.0"};
  // Compares neighbours in both directions, so a new entry must go in at its sorted place.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    const auto a = parse_semver(order[i]);
    const auto b = parse_semver(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_LT(compare_semver(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0);
    EXPECT_EQ(compare_semver(*a, *a), 0);
  }
}

TEST(ConsoleUpdateText, HeaderTexts) {
  // Dereferences the parse result unchecked, so it may be given valid versions only.
  const auto published = [](const char* v) { return std::optional<UpdateOutcome>(*parse_semver(v)); };
  EXPECT_EQ(update_text("1.2.5", std::nullopt), "Checking for updates\u2026");
  EXPECT_EQ(
      update_text("1.2.5", std::optional<UpdateOutcome>(std::unexpected(std::string(kUpdateUnavailable)))),
      "Update check unavailable");
  EXPECT_EQ(update_text("1.2.5", published("1.3.0")), "Update available: 1.3.0");
  EXPECT_EQ(update_text("1.2.5", published("1.2.5")), "Latest published: 1.2.5");
  EXPECT_EQ(update_text("1.2.5", published("1.2.5-rc.1")), "Latest published: 1.2.5-rc.1");
  EXPECT_EQ(update_text("1.2.5", published("1.3.0-rc.1")), "Update available: 1.3.0-rc.1");
  // Neither agent version here parses, so even a higher published version is not called an update.
  EXPECT_EQ(update_text("", published("0.0.1")), "Latest published: 0.0.1");
  EXPECT_EQ(update_text("v1.0.0", published("2.0.0")), "Latest published: 2.0.0");
}

// The update host of these cases on the build's fixed port, its certificate from the CA the host root
// trusts (or from a foreign one).
class ConsoleUpdateServer : public ::testing::Test {
 protected:
  // Points the host root at a temporary directory whose trust file holds this fixture's CA. The
  // roots are loaded on each check, so this must be in place before a test calls check_for_update.
  void SetUp() override {
    ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1);
    std::filesystem::create_directories(root_.path() / "trust");
    harness::write_file(root_.path() / "trust/roots.pem", ca_.cert_pem());
    const std::string url = TOLVANE_UPDATE_URL;
    // The URL must name its port: without one, the last colon is the one after the scheme and stoi
    // throws.
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    options_ = default_update_options();
    // Shorter than the default of 5 s, so a case that hangs fails sooner.
    options_.total = 2s;
  }
  void TearDown() override {
    servers_.clear();
    ::unsetenv("TOLVANE_HOST_ROOT");
  }

  // A `port` of 0 stands for the fixed port and a null `ca` for the trusted one. Two servers
  // cannot share the fixed port, so a test clears servers_ before it starts another there.
  void serve(std::vector<std::string> args, int port = 0, bool tls = true,
             const harness::TestCa* ca = nullptr) {
    // Each server gets its own directory; otherwise the ready file of an earlier one would end the
    // wait below too soon.
    const auto dir = root_.path() / ("server" + std::to_string(started_++));
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{"python3", TOLVANE_UPDATE_SERVER,
                                  "--port",  std::to_string(port ? port : port_),
                                  "--ready", (dir / "ready").string()};
    if (tls) {
      // The certificate names localhost because the client also checks the host name, not just the
      // issuer.
      const auto issued = (ca ? *ca : ca_).issue({"localhost"});
      harness::write_file(dir / "chain.pem", issued.chain_pem);
      harness::write_file(dir / "key.pem", issued.key.pkcs8_pem());
      for (const std::string& a : std::vector<std::string>{"--cert", (dir / "chain.pem").string(), "--key",
                                                           (dir / "key.pem").string()})
        argv.push_back(a);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    servers_.push_back(std::make_unique<harness::BackgroundProgram>(argv, dir / "log"));
    // A failed assertion leaves this helper only; the calling test goes on, and its own
    // expectations then fail as well.
    ASSERT_TRUE(harness::wait_until([&] { return std::filesystem::exists(dir / "ready"); }))
        << harness::read_file(dir / "log.err");
  }
  std::string body_file(std::string_view body) {
    const auto path = root_.path() / ("body" + std::to_string(bodies_++));
    harness::write_file(path, body);
    return path.string();
  }

  harness::TempDir root_;
  harness::TestCa ca_;
  int port_ = 0;
  UpdateCheckOptions options_;
  int bodies_ = 0;
  int started_ = 0;
  // Declared last and so destroyed first, while the directory with the servers' files still
  // exists.
  std::vector<std::unique_ptr<harness::BackgroundProgram>> servers_;
};

TEST_F(ConsoleUpdateServer, BodiesAndStatuses) {
  struct Row {
    int status;
    std::string body;
    std::string expected;
  };
  // "1.3.0" is 5 bytes, so 251 spaces make exactly 256 and pass, while 252 make 257 and stop the
  // transfer. The error statuses carry a valid body to show that the status alone refuses them.
  const Row rows[] = {
      {200, "1.3.0", "1.3.0"},
      {200, " v1.3.0\r\n", "1.3.0"},
      {200, "1.3.0" + std::string(251, ' '), "1.3.0"},  // 256 bytes are read
      {200, "1.3.0" + std::string(252, ' '), "Update check unavailable"},
      {404, "1.3.0", "Update check unavailable"},
      {503, "1.3.0", "Update check unavailable"},
      {204, "", "Update check unavailable"},
  };
  for (const auto& row : rows) {
    serve({"--status", std::to_string(row.status), "--body-file", body_file(row.body)});
    EXPECT_EQ(outcome_text(check_for_update(options_)), row.expected) << row.status << " " << row.body.size();
    // Frees the fixed port for the next row's server.
    servers_.clear();
  }
}

// The two runs sit on either side of the redirect limit: the tenth hop is still followed, the
// eleventh makes curl fail.
TEST_F(ConsoleUpdateServer, HttpsRedirectsAreFollowedUpToTen) {
  serve({"--hops", "10", "--body-file", body_file("2.0.0")});
  EXPECT_EQ(outcome_text(check_for_update(options_)), "2.0.0");
  servers_.clear();
  serve({"--hops", "11", "--body-file", body_file("2.0.0")});
  EXPECT_EQ(outcome_text(check_for_update(options_)), "Update check unavailable");
}

// The plain server offers a valid 9.9.9, so following the redirect would show that version instead
// of the error. It listens on a port of its own and can run beside the HTTPS server.
TEST_F(ConsoleUpdateServer, ARedirectToPlainHttpIsRefused) {
  harness::ReservedPort plain_port;
  serve({"--body-file", body_file("9.9.9")}, plain_port.port(), false);
  serve({"--redirect", "http://localhost:" + std::to_string(plain_port.port()) + "/tolvane/latest.txt"});
  EXPECT_EQ(outcome_text(check_for_update(options_)), "Update check unavailable");
}

// The body is far below 256 bytes and would parse, so it is the time limit that ends this
// transfer. That limit covers the whole transfer; bytes that keep arriving do not extend it.
TEST_F(ConsoleUpdateServer, ABodyTrickledPastTheLimitIsRefused) {
  serve({"--trickle", "0.2", "--body-file", body_file("1.3.0     ")});
  options_.total = 800ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_text(check_for_update(options_)), "Update check unavailable");
  // Allows one second of slack over the 800 ms, yet stays below the fixture's 2 s, so it also
  // shows that the shorter limit was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  // Read from fresh options because the fixture has changed its own copy.
  EXPECT_EQ(default_update_options().total, 5s);
  EXPECT_EQ(default_update_options().max_body, 256u);
}

// The certificate still names localhost and the body is valid, so the unknown issuer is the one
// reason left to refuse.
TEST_F(ConsoleUpdateServer, ACertificateFromAnotherCaIsRefused) {
  harness::TestCa foreign;
  serve({"--body-file", body_file("1.3.0")}, 0, true, &foreign);
  EXPECT_EQ(outcome_text(check_for_update(options_)), "Update check unavailable");
}

// Nothing is started on the fixed port, so the connection itself fails and must give the same text
// as a bad reply.
TEST_F(ConsoleUpdateServer, NoServerIsUnavailable) {
  EXPECT_EQ(outcome_text(check_for_update(options_)), "Update check unavailable");
}

}  // namespace
}  // namespace tolvane::console::updates
