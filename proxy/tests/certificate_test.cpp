#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/proxy/validate.hpp>

#include "fixtures.hpp"

namespace tolvane::proxy {
namespace {

using namespace testing;

platform::FakeClock at(std::int64_t unix_seconds) {
  return platform::FakeClock(unix_seconds * 1000);
}

std::string strip_last_line(std::string pem) {
  // Cuts the END line of the last block, leaving a block that never closes.
  pem.erase(pem.rfind("-----END"));
  return pem;
}

struct CertCase {
  const char* name;
  std::function<Certificate()> make;
  bool check_validity;
  std::string_view expected;  // empty: passes
};

void run_cert_cases(const std::vector<CertCase>& cases) {
  for (const auto& c : cases) {
    Certificate certificate = c.make();
    auto config = build_server_config(certificate, c.check_validity);
    if (c.expected.empty()) {
      EXPECT_TRUE(config) << c.name << ": " << config.error().display();
    } else {
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error().display(), c.expected) << c.name;
    }
  }
}

TEST(CertificateCheck, PemAndLeaf) {
  const Issued issued = test_ca().issue({"shop.example.com"});
  const std::string key = issued.key.pkcs8_pem();
  auto with_cert = [&](std::string cert_pem) {
    return [=] { return Certificate{"shop.example.com", cert_pem, key}; };
  };
  run_cert_cases({
      {"chain with CA", with_cert(issued.chain_pem), true, ""},
      {"leaf alone", with_cert(issued.leaf_pem), true, ""},
      {"text around and other blocks skipped",
       with_cert("leaf follows\n" + issued.key.traditional_pem() + issued.chain_pem + "trailer\n"), true, ""},
      {"unterminated block", with_cert(strip_last_line(issued.leaf_pem)), true,
       messages::kInvalidCertificatePem},
      {"bad base64", with_cert("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"), true,
       messages::kInvalidCertificatePem},
      {"empty", with_cert(""), true, messages::kMissingLeaf},
      {"key only", with_cert(key), true, messages::kMissingLeaf},
      {"garbage DER", with_cert("-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n"), true,
       messages::kInvalidLeaf},
  });
}

TEST(CertificateCheck, Validity) {
  const std::int64_t now = unix_now();
  auto windowed = [&](std::int64_t from, std::int64_t to) {
    return [=] {
      LeafSpec spec;
      spec.dns_names = {"shop.example.com"};
      spec.not_before = from;
      spec.not_after = to;
      Issued issued = test_ca().issue(spec);
      return Certificate{"shop.example.com", issued.chain_pem, issued.key.pkcs8_pem()};
    };
  };
  run_cert_cases({
      {"expired", windowed(now - 7200, now - 3600), true, messages::kCertificateNotCurrent},
      {"expired without the validity rule", windowed(now - 7200, now - 3600), false, ""},
      {"not yet valid", windowed(now + 3600, now + 7200), true, messages::kCertificateNotCurrent},
      {"current", windowed(now - 60, now + 3600), true, ""},
  });
}

TEST(CertificateCheck, BothEndsOfTheWindowAreIncluded) {
  const std::int64_t from = 1'900'000'000, to = 1'900'086'400;
  LeafSpec spec;
  spec.dns_names = {"shop.example.com"};
  spec.not_before = from;
  spec.not_after = to;
  const Issued issued = test_ca().issue(spec);
  const Certificate c{"shop.example.com", issued.chain_pem, issued.key.pkcs8_pem()};
  struct Case {
    WallTime now;
    bool valid;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Case cases[] = {
      {WallTime(seconds(from)), true},
      {WallTime(seconds(to)), true},
      {WallTime(seconds(from)) - milliseconds(1), false},
      // Certificate times are whole seconds: the last second is valid to its end.
      {WallTime(seconds(to)) + milliseconds(999), true},
      {WallTime(seconds(to)) + seconds(1), false},
  };
  for (const auto& k : cases) {
    const platform::FakeClock clock(
        std::chrono::duration_cast<std::chrono::milliseconds>(k.now.time_since_epoch()).count());
    auto status = certificate_status(c, clock);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->valid, k.valid);
    EXPECT_EQ(status->not_before, from);
    EXPECT_EQ(status->not_after, to);
    EXPECT_EQ(build_server_config(c, true, clock).has_value(), k.valid);
  }
}

TEST(CertificateCheck, HostnameCoverage) {
  auto entry = [](std::string hostname, std::vector<std::string> dns, std::vector<std::string> ips = {}) {
    return [=] {
      LeafSpec spec;
      spec.dns_names = dns;
      spec.ip_addresses = ips;
      spec.common_name = hostname;  // the subject never counts
      Issued issued = test_ca().issue(spec);
      return Certificate{hostname, issued.chain_pem, issued.key.pkcs8_pem()};
    };
  };
  run_cert_cases({
      {"exact", entry("shop.example.com", {"shop.example.com"}), true, ""},
      {"exact, other case", entry("Shop.Example.com", {"shop.example.COM"}), true, ""},
      {"under a wildcard SAN", entry("shop.example.com", {"*.example.com"}), true, ""},
      {"two labels below a wildcard SAN", entry("a.shop.example.com", {"*.example.com"}), true,
       messages::kHostnameNotCovered},
      {"other name", entry("shop.example.com", {"other.example.com"}), true, messages::kHostnameNotCovered},
      {"subject only", entry("shop.example.com", {}), true, messages::kHostnameNotCovered},
      {"wildcard entry, wildcard SAN", entry("*.example.com", {"*.EXAMPLE.com"}), true, ""},
      {"wildcard entry, exact SANs only", entry("*.example.com", {"a.example.com", "example.com"}), true,
       messages::kWildcardNotCovered},
      {"wildcard entry, wider wildcard", entry("*.shop.example.com", {"*.example.com"}), true,
       messages::kWildcardNotCovered},
      {"IP entry, IP SAN", entry("10.0.0.1", {}, {"10.0.0.1"}), true, ""},
      {"IP entry, DNS SAN only", entry("10.0.0.1", {"10.0.0.1"}), true, messages::kHostnameNotCovered},
      {"numeric last label is neither name nor address", entry("1.2.3.999", {"1.2.3.999"}), true,
       messages::kInvalidServerName},
  });
}

TEST(CertificateCheck, PrivateKeys) {
  const Issued ec = test_ca().issue({"shop.example.com"});
  LeafSpec rsa_spec;
  rsa_spec.dns_names = {"shop.example.com"};
  rsa_spec.key_type = KeyType::Rsa;
  const Issued rsa = test_ca().issue(rsa_spec);
  const Issued other = test_ca().issue({"shop.example.com"});
  auto with_key = [](const Issued& issued, std::string key_pem) {
    return [=] { return Certificate{"shop.example.com", issued.chain_pem, key_pem}; };
  };
  ASSERT_NE(rsa.key.traditional_pem().find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(ec.key.traditional_pem().find("BEGIN EC PRIVATE KEY"), std::string::npos);
  run_cert_cases({
      {"EC SEC1", with_key(ec, ec.key.traditional_pem()), true, ""},
      {"EC PKCS#8", with_key(ec, ec.key.pkcs8_pem()), true, ""},
      {"RSA PKCS#1", with_key(rsa, rsa.key.traditional_pem()), true, ""},
      {"RSA PKCS#8", with_key(rsa, rsa.key.pkcs8_pem()), true, ""},
      {"certificate before the key", with_key(ec, ec.leaf_pem + ec.key.pkcs8_pem()), true, ""},
      {"first key wins", with_key(ec, ec.key.pkcs8_pem() + other.key.pkcs8_pem()), true, ""},
      {"only a certificate", with_key(ec, ec.leaf_pem), true, messages::kMissingPrivateKey},
      {"empty", with_key(ec, ""), true, messages::kMissingPrivateKey},
      {"unterminated", with_key(ec, strip_last_line(ec.key.pkcs8_pem())), true, messages::kInvalidPrivateKey},
      {"another certificate's key", with_key(ec, other.key.pkcs8_pem()), true, messages::kKeyMismatch},
      {"RSA key for an EC certificate", with_key(ec, rsa.key.pkcs8_pem()), true, messages::kKeyMismatch},
      {"undecodable key", with_key(ec, "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n"),
       true, messages::kKeyMismatch},
      {"SEC1 label on RSA content",
       with_key(rsa,
                [&] {
                  // Only the BEGIN and END lines: the base64 body of a random key holds "RSA" now and
                  // then, and rewriting it there would break the block instead of mislabelling it.
                  std::string pem = rsa.key.traditional_pem();
                  for (const std::string_view edge : {"-----BEGIN ", "-----END "}) {
                    const std::string from = std::string(edge) + "RSA PRIVATE KEY-----";
                    const auto pos = pem.find(from);
                    if (pos != std::string::npos)
                      pem.replace(pos, from.size(), std::string(edge) + "EC PRIVATE KEY-----");
                  }
                  return pem;
                }()),
       true, messages::kKeyMismatch},
      // Checks run in order: coverage is judged before the key is looked at.
      {"coverage before key",
       [&] {
         return Certificate{"other.example.com", ec.chain_pem, ""};
       },
       true, messages::kHostnameNotCovered},
  });
}

TEST(CertificateStatus, ReportsHostnameAsGivenAndNothingForUnreadableText) {
  const Issued issued = test_ca().issue({"shop.example.com"});
  auto status = certificate_status(Certificate{"Shop.Example.com", issued.chain_pem, ""});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->hostname, "Shop.Example.com");
  EXPECT_TRUE(status->valid);
  EXPECT_LT(status->not_before, status->not_after);

  struct Case {
    std::string pem;
    std::string_view error;  // empty: the PEM reader's own text
  };
  const Case cases[] = {
      {"", messages::kMissingLeaf},
      {issued.key.pkcs8_pem(), messages::kMissingLeaf},
      {"-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n", messages::kInvalidLeaf},
      {strip_last_line(issued.leaf_pem), ""},
  };
  for (const auto& c : cases) {
    const Certificate certificate{"x.example.com", c.pem, ""};
    EXPECT_FALSE(certificate_status(certificate));
    auto error = certificate_status_or_error(certificate);
    ASSERT_FALSE(error);
    if (!c.error.empty())
      EXPECT_EQ(error.error().display(), c.error);
    else
      EXPECT_FALSE(error.error().display().empty());
  }
}

TEST(CertificateRecord, DiagnosticTextHidesPem) {
  const Certificate c = certificate("shop.example.com");
  const std::string text = debug_string(c);
  EXPECT_NE(text.find("shop.example.com"), std::string::npos);
  EXPECT_EQ(text.find("BEGIN"), std::string::npos);
  EXPECT_EQ(text.find(c.key_pem.substr(30, 20)), std::string::npos);
  std::ostringstream out;
  out << c;
  EXPECT_EQ(out.str(), text);
}

// --- Choosing a configuration per server name --------------------------------------------------------

class ServerConfigChoice : public ::testing::Test {
 protected:
  static Snapshot snapshot_with(std::vector<Certificate> certificates) {
    Snapshot s = base_snapshot();
    s.certificates = std::move(certificates);
    return s;
  }
};

TEST_F(ServerConfigChoice, ExactBeatsWildcard) {
  auto table =
      validate_snapshot(snapshot_with({certificate("*.example.com"), certificate("shop.example.com")}), true);
  ASSERT_TRUE(table) << table.error().display();
  struct Case {
    const char* server_name;
    const char* chosen;  // nullptr: "missing certificate"
  };
  const Case cases[] = {
      {"Shop.Example.com", "shop.example.com"},
      {"shop.example.com", "shop.example.com"},
      {"api.example.com", "*.example.com"},
      {"API.EXAMPLE.COM", "*.example.com"},
      {"example.com", nullptr},
      {"a.b.example.com", nullptr},
      {"", nullptr},
      {"other.org", nullptr},
  };
  for (const auto& c : cases) {
    auto config = server_config_for_host(*table, c.server_name, true);
    if (c.chosen == nullptr) {
      ASSERT_FALSE(config) << c.server_name;
      EXPECT_EQ(config.error().display(), messages::kMissingCertificate);
      EXPECT_EQ(config.error().kind, ProxyError::Kind::InvalidInput);
    } else {
      ASSERT_TRUE(config) << c.server_name << ": " << config.error().display();
      EXPECT_EQ((*config)->hostname(), c.chosen) << c.server_name;
    }
  }
}

TEST_F(ServerConfigChoice, AlpnOnlyForHttp) {
  auto table = validate_snapshot(snapshot_with({certificate("*.example.com")}), true);
  ASSERT_TRUE(table);
  auto http = server_config_for_host(*table, "shop.example.com", true);
  auto tcp = server_config_for_host(*table, "shop.example.com", false);
  ASSERT_TRUE(http && tcp);
  ASSERT_EQ((*http)->alpn_protocols().size(), 2u);
  EXPECT_EQ((*http)->alpn_protocols()[0], "h2");
  EXPECT_EQ((*http)->alpn_protocols()[1], "http/1.1");
  EXPECT_TRUE((*tcp)->alpn_protocols().empty());
  // Both share the one context built at validation.
  EXPECT_EQ((*http)->native_handle(), (*tcp)->native_handle());
  EXPECT_EQ((*tcp).get(), table->server_configs().begin()->second.get());
}

TEST_F(ServerConfigChoice, ExpiryIsJudgedAtEveryHandshake) {
  const std::int64_t now = unix_now();
  LeafSpec spec;
  spec.dns_names = {"*.example.com"};
  spec.not_before = now - 3600;
  spec.not_after = now + 600;
  const Issued short_lived = test_ca().issue(spec);
  Snapshot s =
      snapshot_with({Certificate{"*.example.com", short_lived.chain_pem, short_lived.key.pkcs8_pem()},
                     certificate("other.org")});
  auto table = validate_snapshot(s, true);
  ASSERT_TRUE(table) << table.error().display();

  auto later = at(now + 601);
  auto expired = server_config_for_host(*table, "shop.example.com", true, later);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().display(), messages::kCertificateNotCurrent);
  EXPECT_TRUE(server_config_for_host(*table, "other.org", true, later));
  EXPECT_TRUE(server_config_for_host(*table, "shop.example.com", true, at(now + 600)));
}

// --- Pruning expired certificates ------------------------------------------------------------------

TEST(CertificateInspection, PrunesWhatOnlyTheExpiredCertificateServed) {
  const std::int64_t now = unix_now();
  LeafSpec spec;
  spec.dns_names = {"*.example.com"};
  spec.not_before = now - 7200;
  spec.not_after = now - 3600;
  const Issued expired = test_ca().issue(spec);

  Snapshot s = base_snapshot();
  s.listeners.push_back({addr("0.0.0.0:8443"), ListenerKind::Public});
  s.certificates = {Certificate{"*.example.com", expired.chain_pem, expired.key.pkcs8_pem()},
                    certificate("static.other.org")};
  s.http = {
      http_route("shop.example.com", "/", 443, true),       // only the wildcard served it: removed
      http_route("shop.example.com", "/", 80, false, 443),  // redirects to it: removed
      http_route("Static.other.org", "/", 443, true),       // still served: stays
      http_route("static.other.org", "/", 80, false, 443),  // its HTTPS route stays: stays
      http_route("plain.example.com", "/", 80, false),      // plain, no redirect: stays
      http_route("api.example.com", "/", 80, false, 8443),  // no TLS route on 8443: stays
  };
  s.tcp = {
      tcp_route("pass.example.com", 8443, true),   // passthrough: stays
      tcp_route("term.example.com", 8443, false),  // terminated with the wildcard: removed
  };
  ASSERT_TRUE(validate_snapshot(s, false)) << validate_snapshot(s, false).error().display();

  const Snapshot input = s;
  auto inspection = inspect_snapshot_certificates(s);
  ASSERT_TRUE(inspection) << inspection.error().display();
  EXPECT_EQ(s, input);

  Snapshot want = input;
  want.certificates = {input.certificates[1]};
  want.http = {input.http[2], input.http[3], input.http[4], input.http[5]};
  want.tcp = {input.tcp[0]};
  EXPECT_EQ(inspection->snapshot, want);
  ASSERT_EQ(inspection->excluded.size(), 1u);
  EXPECT_EQ(inspection->excluded[0].hostname, "*.example.com");
  EXPECT_FALSE(inspection->excluded[0].valid);
  EXPECT_EQ(inspection->excluded[0].not_after, now - 3600);
  EXPECT_TRUE(validate_snapshot_checked(inspection->snapshot));
}

TEST(CertificateInspection, NothingExpiredKeepsTheSnapshot) {
  const Snapshot s = base_snapshot();
  auto inspection = inspect_snapshot_certificates(s);
  ASSERT_TRUE(inspection) << inspection.error().display();
  EXPECT_EQ(inspection->snapshot, s);
  EXPECT_TRUE(inspection->excluded.empty());
}

TEST(CertificateInspection, ValidationErrorsComeFirst) {
  Snapshot s = base_snapshot();
  s.listeners.push_back({addr("10.0.0.5:9080"), ListenerKind::Probe});
  s.certificates.push_back(Certificate{"bad.example.org", "", ""});
  auto inspection = inspect_snapshot_certificates(s);
  ASSERT_FALSE(inspection);
  EXPECT_EQ(inspection.error().display(), messages::kPrivateListener);
}

}  // namespace
}  // namespace tolvane::proxy
