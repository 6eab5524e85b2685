// The agent admits a manual certificate with a release and the proxy later serves it: one table of
// certificates and keys runs through both, so that admission never takes a pair that serving refuses.
// The one case where they part is by design: a domain is a DNS name, so admission refuses an IPv4
// literal that the proxy, which reads any snapshot's names as TLS server names, would serve.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy/route_validation.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/proxy/tls.hpp>
#include <tolvane/proxy/validate.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "tolvane/v1/domain.pb.h"

namespace tolvane::agent {
namespace {

using harness::Issued;
using harness::KeyType;
using harness::LeafSpec;
using harness::TestCa;
namespace messages = proxy::messages;

// A whole second, so both sides see the same instant.
const std::int64_t kNow = harness::unix_now();

struct Pair {
  std::string hostname;
  std::string cert_pem;
  std::string key_pem;
};

// "" when admitted, else the refusal.
std::string admission(const Pair& pair) {
  v1::DomainTlsConfig tls;
  tls.set_mode(2);
  tls.set_cert_pem(pair.cert_pem);
  tls.set_key_pem(pair.key_pem);
  const std::string encoded = zor_proto::encode_domain_tls_config(tls);
  Intent intent;
  intent.appliance = "shop-1";
  intent.domains[pair.hostname].tls = Bytes(encoded.begin(), encoded.end());
  auto result = validate_routes_and_certificates(intent, platform::FakeClock(kNow * 1000));
  return result ? "" : std::string(result.error().message());
}

// "" when the proxy builds the configuration that serves it, else its error.
std::string serving(const Pair& pair) {
  const proxy::Certificate certificate{pair.hostname, pair.cert_pem, pair.key_pem};
  auto config = proxy::build_server_config(certificate, true, platform::FakeClock(kNow * 1000));
  return config ? "" : config.error().display();
}

const TestCa& ca() {
  static const TestCa kMade;
  return kMade;
}

Issued issue(std::vector<std::string> dns, std::vector<std::string> ips = {}, std::int64_t from = kNow - 3600,
             std::int64_t to = kNow + 86400, KeyType type = KeyType::Ec) {
  LeafSpec spec;
  spec.dns_names = std::move(dns);
  spec.ip_addresses = std::move(ips);
  spec.not_before = from;
  spec.not_after = to;
  spec.key_type = type;
  return ca().issue(spec);
}

std::string unterminated(std::string pem) {
  pem.erase(pem.rfind("-----END"));
  return pem;
}

constexpr std::string_view kGarbageBlock =
    "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";

TEST(CertificateAgreement, AdmissionTakesOnlyWhatServingServes) {
  const Issued shop = issue({"shop.example.com"});
  const Issued wildcard = issue({"*.example.com"});
  const Issued other = issue({"shop.example.com"});
  const Issued rsa = issue({"shop.example.com"}, {}, kNow - 3600, kNow + 86400, KeyType::Rsa);
  const Issued address = issue({}, {"10.0.0.1"});
  const Issued address_as_dns = issue({"10.0.0.1"});
  const Issued ends_now = issue({"shop.example.com"}, {}, kNow - 86400, kNow);
  const Issued expired = issue({"shop.example.com"}, {}, kNow - 7200, kNow - 1);
  const Issued later = issue({"shop.example.com"}, {}, kNow + 1, kNow + 86400);
  const Issued no_names = issue({});
  const std::string key = shop.key.pkcs8_pem();

  struct Case {
    const char* name;
    Pair pair;
    std::string_view admission;  // "" admitted
    std::string_view serving;    // "" served
  };
  const Case cases[] = {
      // Names.
      {"exact name", {"shop.example.com", shop.chain_pem, key}, "", ""},
      {"name in other case", {"Shop.EXAMPLE.com", shop.chain_pem, key}, "", ""},
      {"under a wildcard", {"shop.example.com", wildcard.chain_pem, wildcard.key.pkcs8_pem()}, "", ""},
      {"two labels under a wildcard",
       {"a.shop.example.com", wildcard.chain_pem, wildcard.key.pkcs8_pem()},
       "manual TLS certificate does not cover domain",
       messages::kHostnameNotCovered},
      {"another name",
       {"api.example.com", shop.chain_pem, key},
       "manual TLS certificate does not cover domain",
       messages::kHostnameNotCovered},
      {"no names at all",
       {"shop.example.com", no_names.chain_pem, no_names.key.pkcs8_pem()},
       "manual TLS certificate does not cover domain",
       messages::kHostnameNotCovered},
      {"wildcard domain, same wildcard",
       {"*.Example.com", wildcard.chain_pem, wildcard.key.pkcs8_pem()},
       "",
       ""},
      {"wildcard domain, exact name only",
       {"*.example.com", shop.chain_pem, key},
       "manual TLS certificate does not cover wildcard domain",
       messages::kWildcardNotCovered},
      {"numeric last label",
       {"1.2.3.999", shop.chain_pem, key},
       "invalid certificate domain",
       messages::kInvalidServerName},
      // The one difference: no domain is an address.
      {"IPv4 name, address entry",
       {"10.0.0.1", address.chain_pem, address.key.pkcs8_pem()},
       "invalid certificate domain",
       ""},
      {"IPv4 name, DNS entry",
       {"10.0.0.1", address_as_dns.chain_pem, address_as_dns.key.pkcs8_pem()},
       "invalid certificate domain",
       messages::kHostnameNotCovered},
      // Validity, judged at the same second on both sides.
      {"ends this second", {"shop.example.com", ends_now.chain_pem, ends_now.key.pkcs8_pem()}, "", ""},
      {"expired",
       {"shop.example.com", expired.chain_pem, expired.key.pkcs8_pem()},
       "manual TLS certificate is expired or not yet valid",
       messages::kCertificateNotCurrent},
      {"not yet valid",
       {"shop.example.com", later.chain_pem, later.key.pkcs8_pem()},
       "manual TLS certificate is expired or not yet valid",
       messages::kCertificateNotCurrent},
      // The certificate text.
      {"leaf alone", {"shop.example.com", shop.leaf_pem, key}, "", ""},
      {"other blocks around", {"shop.example.com", "text\n" + key + shop.chain_pem + "more\n", key}, "", ""},
      {"unterminated block",
       {"shop.example.com", unterminated(shop.chain_pem), key},
       "invalid certificate PEM",
       messages::kInvalidCertificatePem},
      {"no certificate",
       {"shop.example.com", key, key},
       "manual TLS certificate missing",
       messages::kMissingLeaf},
      {"leaf that does not parse",
       {"shop.example.com", std::string(kGarbageBlock), key},
       "invalid leaf certificate",
       messages::kInvalidLeaf},
      {"chain certificate that does not parse",
       {"shop.example.com", shop.leaf_pem + std::string(kGarbageBlock), key},
       "invalid certificate PEM",
       "certificate chain refused"},
      // The key.
      {"SEC1 EC key", {"shop.example.com", shop.chain_pem, shop.key.traditional_pem()}, "", ""},
      {"PKCS#1 RSA key", {"shop.example.com", rsa.chain_pem, rsa.key.traditional_pem()}, "", ""},
      {"certificate before the key", {"shop.example.com", shop.chain_pem, shop.leaf_pem + key}, "", ""},
      {"first key counts", {"shop.example.com", shop.chain_pem, key + other.key.pkcs8_pem()}, "", ""},
      {"only a certificate",
       {"shop.example.com", shop.chain_pem, shop.leaf_pem},
       "manual TLS private key missing",
       messages::kMissingPrivateKey},
      {"unterminated key",
       {"shop.example.com", shop.chain_pem, unterminated(key)},
       "invalid private key PEM",
       messages::kInvalidPrivateKey},
      {"another certificate's key",
       {"shop.example.com", shop.chain_pem, other.key.pkcs8_pem()},
       "invalid or mismatched TLS certificate/key",
       messages::kKeyMismatch},
      {"RSA key for an EC certificate",
       {"shop.example.com", shop.chain_pem, rsa.key.pkcs8_pem()},
       "invalid or mismatched TLS certificate/key",
       messages::kKeyMismatch},
      {"key that does not decode",
       {"shop.example.com", shop.chain_pem,
        "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n"},
       "invalid or mismatched TLS certificate/key",
       messages::kKeyMismatch},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();  // the admission logs a refused key
    const std::string admitted = admission(c.pair);
    ::testing::internal::GetCapturedStderr();
    const std::string served = serving(c.pair);
    EXPECT_EQ(admitted, c.admission) << c.name;
    EXPECT_EQ(served, c.serving) << c.name;
    if (admitted.empty()) {
      EXPECT_EQ(served, "") << c.name << ": admitted but not served";
    }
  }
}

}  // namespace
}  // namespace tolvane::agent
