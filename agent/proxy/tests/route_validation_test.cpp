#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <tolvane/agent/proxy/route_ports.hpp>
#include <tolvane/agent/proxy/route_validation.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "tolvane/v1/domain.pb.h"

// The file's own namespace: this program's test files are compiled together, and the ingress plan's tests
// have helpers of the same names (Http, Tcp, domain, ...) with other fields.
namespace tolvane::agent::route_validation_tests {
namespace {

namespace v1 = tolvane::v1;

// The moment the tests validate at, in Unix seconds.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

// ---- a test CA and certificates made with it ----

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key ec_key() {
  Key key(EVP_EC_gen("P-256"));
  EXPECT_TRUE(key);
  return key;
}

Key rsa_key() {
  Key key(EVP_RSA_gen(2048));
  EXPECT_TRUE(key);
  return key;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bio_text(bio);
}

enum class KeyForm { Pkcs8, Traditional };

// PKCS#8 ("PRIVATE KEY"), or the key type's own form: PKCS#1 for RSA, SEC1 for EC.
std::string key_pem(EVP_PKEY* key, KeyForm form = KeyForm::Pkcs8) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (form == KeyForm::Pkcs8)
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(extension, nullptr) << value;
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

struct LeafSpec {
  std::vector<std::string> dns_names = {"shop.example"};
  std::int64_t not_before = kNow - kDay;
  std::int64_t not_after = kNow + 30 * kDay;
  // Replaces the subject alternative names with bytes that do not decode as such.
  bool garbled_names = false;
};

class TestCa {
 public:
  TestCa() : key_(ec_key()), cert_(X509_new()) {
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tolvane test CA"), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    ASN1_TIME_set(X509_getm_notBefore(cert_.get()), static_cast<time_t>(kNow - 365 * kDay));
    ASN1_TIME_set(X509_getm_notAfter(cert_.get()), static_cast<time_t>(kNow + 365 * kDay));
    X509_set_pubkey(cert_.get(), key_.get());
    add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
  }

  std::string pem() const { return cert_pem(cert_.get()); }

  // A leaf for `subject_key`, signed by this CA.
  std::string leaf(EVP_PKEY* subject_key, const LeafSpec& spec = {}) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(spec.not_before));
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(spec.not_after));
    X509_set_pubkey(cert.get(), subject_key);
    if (spec.garbled_names) {
      ASN1_OCTET_STRING* junk = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(junk, reinterpret_cast<const unsigned char*>("\x30\x03\x01"), 3);
      X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, junk);
      X509_add_ext(cert.get(), extension, -1);
      X509_EXTENSION_free(extension);
      ASN1_OCTET_STRING_free(junk);
    } else if (!spec.dns_names.empty()) {
      std::string names;
      for (const std::string& name : spec.dns_names)
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
      add_extension(cert.get(), cert_.get(), NID_subject_alt_name, names);
    }
    X509_sign(cert.get(), key_.get(), EVP_sha256());
    return cert_pem(cert.get());
  }

 private:
  Key key_;
  Cert cert_;
  long serial_ = 1;
};

// ---- intents ----

Bytes to_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

v1::DomainTlsConfig tls_config(int mode, std::string cert = {}, std::string key = {}) {
  v1::DomainTlsConfig tls;
  tls.set_mode(mode);
  tls.set_cert_pem(std::move(cert));
  tls.set_key_pem(std::move(key));
  return tls;
}

v1::DomainTlsConfig legacy_disabled() {
  return tls_config(3);
}

struct Http {
  std::string prefix = "/";
  std::string service = "shop/web";
  int target = 8080;
  int listen = 0;
  int mode = 1;
  std::optional<v1::DomainTlsConfig> tls_override = std::nullopt;
};

struct Tcp {
  std::string service = "shop/web";
  int target = 8080;
  int listen = 0;
  int mode = 1;
  std::optional<v1::DomainTlsConfig> tls_override = std::nullopt;
};

Bytes encode(const Http& spec) {
  v1::DomainHttpRoute route;
  route.set_path_prefix(spec.prefix);
  route.set_service_path(spec.service);
  route.set_target_port(spec.target);
  route.set_listen_port(spec.listen);
  route.set_tls_mode(spec.mode);
  if (spec.tls_override) *route.mutable_tls_override() = *spec.tls_override;
  return to_bytes(zor_proto::encode_domain_http_route(route));
}

Bytes encode(const Tcp& spec) {
  v1::DomainTcpRoute route;
  route.set_service_path(spec.service);
  route.set_target_port(spec.target);
  route.set_listen_port(spec.listen);
  route.set_tls_mode(spec.mode);
  if (spec.tls_override) *route.mutable_tls_override() = *spec.tls_override;
  return to_bytes(zor_proto::encode_domain_tcp_route(route));
}

Bytes encode(const v1::DomainTlsConfig& tls) {
  return to_bytes(zor_proto::encode_domain_tls_config(tls));
}

Intent app_intent() {
  Intent intent = new_intent("shop-1");
  intent.app_name = "shop";
  intent.app = App{.name = "web", .ports = {8080, 9090}};
  return intent;
}

// A domain with TLS settings and routes keyed in the order given.
Domain domain(const v1::DomainTlsConfig& tls, std::vector<Http> http = {}, std::vector<Tcp> tcp = {}) {
  Domain d;
  d.tls = encode(tls);
  for (std::size_t i = 0; i < http.size(); ++i)
    d.http[fmt::format("r{:02}", i)] = encode(http[i]);
  for (std::size_t i = 0; i < tcp.size(); ++i)
    d.tcp[fmt::format("t{:02}", i)] = encode(tcp[i]);
  return d;
}

// The text of a refusal, or "" when the Intent is valid.
std::string outcome(const Intent& intent, std::int64_t now_ms = kNow * 1000) {
  auto result = validate_routes_and_certificates(intent, platform::FakeClock(now_ms));
  if (result) return "";
  EXPECT_EQ(result.error().kind(), appliance::ApplianceError::Kind::Invalid);
  return std::string(result.error().message());
}

std::string label(std::size_t bytes) {
  return std::string(bytes, 'a');
}

// A name of exactly `bytes` bytes made of 63-byte labels and a shorter last one.
std::string name_of(std::size_t bytes) {
  std::string name;
  while (bytes > 64) {
    name += label(63) + ".";
    bytes -= 64;
  }
  return name + label(bytes);
}

// ---- the tests ----

struct FakeClockAt {
  platform::FakeClock clock{kNow * 1000};
};

class RouteValidation : public ::testing::Test {
 protected:
  TestCa ca;
  Key key = ec_key();
  Key other_key = ec_key();

  // Manual TLS settings for shop.example with a good certificate and key.
  v1::DomainTlsConfig manual(const LeafSpec& spec = {}) {
    return tls_config(2, ca.leaf(key.get(), spec) + ca.pem(), key_pem(key.get()));
  }
};

struct Case {
  std::string name;
  std::function<void(Intent&)> build;
  std::string_view refusal;  // empty: accepted
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Intent intent = app_intent();
    c.build(intent);
    EXPECT_EQ(outcome(intent), c.refusal);
  }
}

TEST_F(RouteValidation, DomainRulesInOrder) {
  const v1::DomainTlsConfig plain = legacy_disabled();
  auto with = [](std::string host, Domain d) {
    return [host = std::move(host), d = std::move(d)](Intent& intent) { intent.domains[host] = d; };
  };
  Domain mdns = domain(plain);
  mdns.mdns = true;
  v1::DomainTlsConfig insecure = tls_config(0);
  insecure.set_allow_insecure(true);
  v1::DomainTlsConfig cert_path = tls_config(0);
  cert_path.set_cert_path("C:\\certs\\shop.pem");
  v1::DomainTlsConfig key_path = tls_config(0);
  key_path.set_key_path("/etc/shop.key");
  v1::DomainTlsConfig unknown_with_path = tls_config(4);
  unknown_with_path.set_cert_path("/etc/shop.pem");
  Domain undecodable;
  undecodable.tls = {0xff};

  run_cases({
      {"no domains", [](Intent&) {}, ""},
      {"concrete name", with("shop.example", domain(plain)), ""},
      {"wildcard name", with("*.shop.example", domain(plain)), ""},
      {"253 bytes", with(name_of(253), domain(plain)), ""},
      {"253 bytes after the wildcard", with("*." + name_of(253), domain(plain)), ""},
      {"254 bytes", with(name_of(254), domain(plain)), "invalid route hostname"},
      {"wildcard prefix alone", with("*.", domain(plain)), "invalid route hostname"},
      {"lone asterisk", with("*", domain(plain)), "invalid route hostname"},
      {"63-byte label", with(label(63) + ".example", domain(plain)), ""},
      {"64-byte label", with(label(64) + ".example", domain(plain)), "invalid route hostname"},
      {"label ending in hyphen", with("shop-.example", domain(plain)), "invalid route hostname"},
      {"label beginning with hyphen", with("-shop.example", domain(plain)), "invalid route hostname"},
      {"empty label", with("shop..example", domain(plain)), "invalid route hostname"},
      {"underscore", with("shop_1.example", domain(plain)), "invalid route hostname"},
      {"inner wildcard", with("shop.*.example", domain(plain)), "invalid route hostname"},
      {"hostname before mDNS", with("bad_name.local", mdns), "invalid route hostname"},
      {"mDNS name", with("printer.local", mdns), ""},
      {"mDNS name in upper case", with("Printer.LOCAL", mdns), ""},
      {"mDNS outside .local", with("shop.example", mdns),
       "mDNS announcements require a concrete .local hostname"},
      {"mDNS for the bare local label", with("local", mdns),
       "mDNS announcements require a concrete .local hostname"},
      {"mDNS wildcard", with("*.printer.local", mdns),
       "mDNS announcements require a concrete .local hostname"},
      {"mDNS before TLS settings",
       [&](Intent& i) {
         i.domains["shop.example"] = undecodable;
         i.domains["shop.example"].mdns = true;
       },
       "mDNS announcements require a concrete .local hostname"},
      {"undecodable TLS settings", with("shop.example", undecodable), "invalid stored route protobuf"},
      {"empty TLS settings", with("shop.example", Domain{}), ""},
      {"mode 4", with("shop.example", domain(tls_config(4))), "unsupported legacy TLS configuration"},
      {"negative mode", with("shop.example", domain(tls_config(-1))), "unsupported legacy TLS configuration"},
      {"allow_insecure", with("shop.example", domain(insecure)), "unsupported legacy TLS configuration"},
      {"legacy before paths", with("shop.example", domain(unknown_with_path)),
       "unsupported legacy TLS configuration"},
      {"certificate path", with("shop.example", domain(cert_path)), "host TLS paths not permitted"},
      {"key path", with("shop.example", domain(key_path)), "host TLS paths not permitted"},
      {"domains in byte order",
       [&](Intent& i) {
         i.domains["b_bad.example"] = domain(plain);
         i.domains["a.example"] = domain(tls_config(4));
       },
       "unsupported legacy TLS configuration"},
  });
}

TEST_F(RouteValidation, ManualCertificateRulesInOrder) {
  const std::string good_leaf = ca.leaf(key.get());
  const std::string good_key = key_pem(key.get());
  auto manual_for = [](std::string host, v1::DomainTlsConfig tls) {
    return [host = std::move(host), tls = std::move(tls)](Intent& intent) {
      intent.domains[host] = domain(tls);
    };
  };
  auto shop = [&](v1::DomainTlsConfig tls) { return manual_for("shop.example", std::move(tls)); };
  Key rsa = rsa_key();
  const std::string broken_pem = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string not_der = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";

  run_cases({
      {"good certificate and chain", shop(manual()), ""},
      {"material under mode 0 is checked as well", shop(tls_config(0, good_leaf, "")),
       "manual TLS private key missing"},
      {"a key alone is material", shop(tls_config(1, "", good_key)), "manual TLS certificate missing"},
      {"mode 2 without material", shop(tls_config(2)), "manual TLS certificate missing"},
      {"malformed PEM", shop(tls_config(2, broken_pem, good_key)), "invalid certificate PEM"},
      {"malformed PEM after the leaf", shop(tls_config(2, good_leaf + broken_pem, good_key)),
       "invalid certificate PEM"},
      {"only a key in the certificate PEM", shop(tls_config(2, good_key, good_key)),
       "manual TLS certificate missing"},
      {"other PEM items before the leaf", shop(tls_config(2, good_key + good_leaf, good_key)), ""},
      {"leaf that is not DER", shop(tls_config(2, not_der + good_leaf, good_key)),
       "invalid leaf certificate"},
      {"expired", shop(manual({.not_before = kNow - 30 * kDay, .not_after = kNow - 1})),
       "manual TLS certificate is expired or not yet valid"},
      {"not yet valid", shop(manual({.not_before = kNow + 1, .not_after = kNow + kDay})),
       "manual TLS certificate is expired or not yet valid"},
      {"ends at this second", shop(manual({.not_before = kNow - kDay, .not_after = kNow})), ""},
      {"starts at this second", shop(manual({.not_before = kNow, .not_after = kNow + kDay})), ""},
      {"validity before names", shop(manual({.dns_names = {"other.example"}, .not_before = kNow + 1})),
       "manual TLS certificate is expired or not yet valid"},
      {"undecodable names extension", shop(manual({.garbled_names = true})), "invalid leaf certificate"},
      {"address-like domain", manual_for("10.0.0.1", manual({.dns_names = {"10.0.0.1"}})),
       "invalid certificate domain"},
      {"other name", shop(manual({.dns_names = {"other.example"}})),
       "manual TLS certificate does not cover domain"},
      {"no names", shop(manual({.dns_names = {}})), "manual TLS certificate does not cover domain"},
      {"name in another case", shop(manual({.dns_names = {"SHOP.Example"}})), ""},
      {"certificate wildcard one label up",
       manual_for("a.shop.example", manual({.dns_names = {"*.shop.example"}})), ""},
      {"certificate wildcard two labels up",
       manual_for("a.b.shop.example", manual({.dns_names = {"*.shop.example"}})),
       "manual TLS certificate does not cover domain"},
      {"certificate wildcard over a single-label suffix", shop(manual({.dns_names = {"*.example"}})),
       "manual TLS certificate does not cover domain"},
      {"certificate wildcard does not cover its suffix", shop(manual({.dns_names = {"*.shop.example"}})),
       "manual TLS certificate does not cover domain"},
      {"partial certificate wildcard",
       manual_for("sx.shop.example", manual({.dns_names = {"s*.shop.example"}})),
       "manual TLS certificate does not cover domain"},
      {"wildcard domain, same wildcard",
       manual_for("*.shop.example", manual({.dns_names = {"*.SHOP.example"}})), ""},
      {"wildcard domain, concrete names only",
       manual_for("*.shop.example", manual({.dns_names = {"a.shop.example", "shop.example"}})),
       "manual TLS certificate does not cover wildcard domain"},
      {"wildcard domain, wider wildcard",
       manual_for("*.a.shop.example", manual({.dns_names = {"*.shop.example"}})),
       "manual TLS certificate does not cover wildcard domain"},
      {"names before the key", shop(tls_config(2, ca.leaf(key.get(), {.dns_names = {"x.example"}}), "")),
       "manual TLS certificate does not cover domain"},
      {"malformed key PEM",
       shop(tls_config(2, good_leaf, "-----BEGIN PRIVATE KEY-----\n!!\n-----END PRIVATE KEY-----\n")),
       "invalid private key PEM"},
      {"no key", shop(tls_config(2, good_leaf, "")), "manual TLS private key missing"},
      {"certificates only in the key PEM", shop(tls_config(2, good_leaf, good_leaf + ca.pem())),
       "manual TLS private key missing"},
      {"certificate then SEC1 key in the key PEM",
       shop(tls_config(2, good_leaf, good_leaf + key_pem(key.get(), KeyForm::Traditional))), ""},
      {"malformed PEM after the key does not matter", shop(tls_config(2, good_leaf, good_key + broken_pem)),
       ""},
      {"PKCS#1 RSA key", shop(tls_config(2, ca.leaf(rsa.get()), key_pem(rsa.get(), KeyForm::Traditional))),
       ""},
      {"PKCS#8 RSA key", shop(tls_config(2, ca.leaf(rsa.get()), key_pem(rsa.get()))), ""},
      {"key of another certificate", shop(tls_config(2, good_leaf, key_pem(other_key.get()))),
       "invalid or mismatched TLS certificate/key"},
      {"key of another type", shop(tls_config(2, good_leaf, key_pem(rsa.get()))),
       "invalid or mismatched TLS certificate/key"},
      {"key that does not load",
       shop(tls_config(2, good_leaf,
                       "-----BEGIN EC PRIVATE KEY-----\naGVsbG8=\n-----END EC PRIVATE KEY-----\n")),
       "invalid or mismatched TLS certificate/key"},
      {"certificate before routes",
       [&](Intent& i) {
         i.domains["shop.example"] = domain(tls_config(2, good_leaf, ""), {Http{.prefix = "bad"}});
       },
       "manual TLS private key missing"},
  });
}

TEST_F(RouteValidation, MismatchedKeyIsLoggedWithoutKeyMaterial) {
  Intent intent = app_intent();
  const std::string other = key_pem(other_key.get(), KeyForm::Traditional);
  intent.domains["shop.example"] = domain(tls_config(2, ca.leaf(key.get()), other));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(intent), "invalid or mismatched TLS certificate/key");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      log.starts_with("domain shop.example: manual TLS key rejected (SEC1 EC key, certificate key "
                      "id-ecPublicKey prime256v1 256 bits): "))
      << log;
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  Key rsa = rsa_key();
  intent.domains["shop.example"] = domain(tls_config(2, ca.leaf(rsa.get()), key_pem(key.get())));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(intent), "invalid or mismatched TLS certificate/key");
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
      "domain shop.example: manual TLS key rejected (PKCS#8 key, certificate key rsaEncryption 2048 "
      "bits): "));

  // A refusal before the key is looked at writes nothing.
  intent.domains["shop.example"] =
      domain(tls_config(2, ca.leaf(key.get(), {.dns_names = {"x.example"}}), other));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(intent), "manual TLS certificate does not cover domain");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RouteValidation, ValidityIsJudgedToTheSecond) {
  Intent intent = app_intent();
  intent.domains["shop.example"] = domain(manual({.not_before = kNow - kDay, .not_after = kNow}));
  EXPECT_EQ(outcome(intent, kNow * 1000 + 999), "");
  EXPECT_EQ(outcome(intent, (kNow + 1) * 1000), "manual TLS certificate is expired or not yet valid");
  intent.domains["shop.example"] = domain(manual({.not_before = kNow, .not_after = kNow + kDay}));
  EXPECT_EQ(outcome(intent, kNow * 1000), "");
  EXPECT_EQ(outcome(intent, kNow * 1000 - 1), "manual TLS certificate is expired or not yet valid");
}

TEST_F(RouteValidation, HttpRouteRulesInOrder) {
  const v1::DomainTlsConfig cert = manual();
  const v1::DomainTlsConfig none = tls_config(0);
  auto shop = [](v1::DomainTlsConfig tls, std::vector<Http> http) {
    return [tls = std::move(tls), http = std::move(http)](Intent& intent) {
      intent.domains["shop.example"] = domain(tls, http);
    };
  };
  v1::DomainTlsConfig insecure_override = legacy_disabled();
  insecure_override.set_allow_insecure(true);
  v1::DomainTlsConfig pem_override = legacy_disabled();
  pem_override.set_cert_pem("x");

  run_cases({
      {"plain route", shop(none, {Http{}}), ""},
      {"TLS route with a certificate", shop(cert, {Http{.mode = 0}}), ""},
      {"route mode 2", shop(none, {Http{.mode = 2}}), "unknown route TLS mode"},
      {"negative route mode", shop(none, {Http{.mode = -1}}), "unknown route TLS mode"},
      {"mode before the override", shop(none, {Http{.mode = 2, .tls_override = tls_config(1)}}),
       "unknown route TLS mode"},
      {"legacy disabled override makes the route plain",
       shop(none, {Http{.mode = 0, .tls_override = legacy_disabled()}}), ""},
      {"override with mode 0", shop(cert, {Http{.tls_override = tls_config(0)}}),
       "route TLS override unsupported except legacy disabled"},
      {"override with allow_insecure", shop(none, {Http{.tls_override = insecure_override}}),
       "route TLS override unsupported except legacy disabled"},
      {"override with material", shop(none, {Http{.tls_override = pem_override}}),
       "route TLS override unsupported except legacy disabled"},
      {"TLS without material", shop(none, {Http{.mode = 0}}), "TLS termination requires ZOR certificate"},
      {"TLS without material under mode 1", shop(tls_config(1), {Http{.mode = 0}}),
       "TLS termination requires ZOR certificate"},
      {"mode 3 makes TLS routes plain", shop(legacy_disabled(), {Http{.mode = 0}}), ""},
      {"certificate before target", shop(none, {Http{.service = "x/y", .mode = 0}}),
       "TLS termination requires ZOR certificate"},
      {"no app",
       [](Intent& i) {
         i.app.reset();
         i.domains["shop.example"] = domain(tls_config(0), {Http{}});
       },
       "route requires app"},
      {"other service", shop(none, {Http{.service = "shop/api"}}), "route targets unknown service"},
      {"service in another case", shop(none, {Http{.service = "Shop/web"}}), "route targets unknown service"},
      {"service without app name", shop(none, {Http{.service = "web"}}), "route targets unknown service"},
      {"target port 0", shop(none, {Http{.target = 0}}), "route target port not declared"},
      {"undeclared target port", shop(none, {Http{.target = 7070}}), "route target port not declared"},
      {"target port beyond 16 bits", shop(none, {Http{.target = 65536 + 8080}}),
       "route target port not declared"},
      {"second declared port", shop(none, {Http{.target = 9090}}), ""},
      {"target before prefix", shop(none, {Http{.prefix = "", .target = 1}}),
       "route target port not declared"},
      {"single slash", shop(none, {Http{.prefix = "/"}}), ""},
      {"nested prefix", shop(none, {Http{.prefix = "/api/v1/ünï"}}), ""},
      {"empty prefix", shop(none, {Http{.prefix = ""}}), "invalid route prefix"},
      {"no leading slash", shop(none, {Http{.prefix = "api"}}), "invalid route prefix"},
      {"backquote", shop(none, {Http{.prefix = "/a`b"}}), "invalid route prefix"},
      {"tab", shop(none, {Http{.prefix = "/a\tb"}}), "invalid route prefix"},
      {"DEL", shop(none, {Http{.prefix = "/a\x7f"}}), "invalid route prefix"},
      {"U+0085", shop(none, {Http{.prefix = "/a\u0085b"}}), "invalid route prefix"},
      {"U+00A0 is allowed", shop(none, {Http{.prefix = "/a\u00a0b"}}), ""},
      {"prefix before listen port", shop(none, {Http{.prefix = "x", .listen = 70000}}),
       "invalid route prefix"},
      {"listen port beyond 16 bits", shop(none, {Http{.listen = 65536}}), "invalid listen port"},
      {"negative listen port", shop(none, {Http{.listen = -80}}), "invalid listen port"},
      {"highest listen port", shop(none, {Http{.listen = 65535}}), ""},
      {"TLS route on 80", shop(cert, {Http{.listen = 80, .mode = 0}}),
       "TLS HTTP listener cannot occupy redirect port 80"},
      {"plain route on 80", shop(cert, {Http{.listen = 80, .mode = 1}}), ""},
      {"TLS route on 8443", shop(cert, {Http{.listen = 8443, .mode = 0}}), ""},
      {"routes in key order",
       [&](Intent& i) {
         i.domains["shop.example"] =
             domain(none, {Http{.prefix = "/"}, Http{.prefix = "/a`"}, Http{.mode = 7}});
       },
       "invalid route prefix"},
      {"undecodable route",
       [&](Intent& i) {
         i.domains["shop.example"] = domain(none);
         i.domains["shop.example"].http["/"] = {0x0a, 0x05, '/'};
       },
       "invalid stored route protobuf"},
  });
}

TEST_F(RouteValidation, TcpRouteAndShadowingRulesInOrder) {
  const v1::DomainTlsConfig cert = manual();
  const v1::DomainTlsConfig none = tls_config(0);
  auto put = [](std::string host, v1::DomainTlsConfig tls, std::vector<Http> http, std::vector<Tcp> tcp) {
    return [=](Intent& intent) { intent.domains[host] = domain(tls, http, tcp); };
  };
  auto both = [](std::function<void(Intent&)> a, std::function<void(Intent&)> b) {
    return [=](Intent& intent) {
      a(intent);
      b(intent);
    };
  };

  run_cases({
      {"passthrough", put("shop.example", none, {}, {Tcp{}}), ""},
      {"terminating TCP with a certificate", put("shop.example", cert, {}, {Tcp{.mode = 0}}), ""},
      {"route mode 2", put("shop.example", none, {}, {Tcp{.mode = 2}}), "unknown route TLS mode"},
      {"override", put("shop.example", none, {}, {Tcp{.tls_override = tls_config(2)}}),
       "route TLS override unsupported except legacy disabled"},
      {"legacy disabled override passes through",
       put("shop.example", none, {}, {Tcp{.mode = 0, .tls_override = legacy_disabled()}}), ""},
      {"terminating without material", put("shop.example", none, {}, {Tcp{.mode = 0}}),
       "TLS termination requires ZOR certificate"},
      {"mode 3 passes through", put("shop.example", legacy_disabled(), {Http{.mode = 0}}, {Tcp{.mode = 0}}),
       ""},
      {"target", put("shop.example", none, {}, {Tcp{.target = 5432}}), "route target port not declared"},
      {"listen port", put("shop.example", none, {}, {Tcp{.listen = 65536}}), "invalid listen port"},
      {"HTTP and TCP on 443", put("shop.example", cert, {Http{.mode = 0}}, {Tcp{}}),
       "TCP SNI route would shadow HTTP route"},
      {"HTTP on 8443 and TCP on 8443",
       put("shop.example", none, {Http{.listen = 8443}}, {Tcp{.listen = 8443}}),
       "TCP SNI route would shadow HTTP route"},
      {"redirect port is not an HTTP port", put("shop.example", cert, {Http{.mode = 0}}, {Tcp{.listen = 80}}),
       ""},
      {"plain HTTP on 80 and TCP on 443", put("shop.example", none, {Http{}}, {Tcp{}}), ""},
      {"two TCP on 443", put("shop.example", none, {}, {Tcp{}, Tcp{.target = 9090}}),
       "ambiguous TCP SNI listener"},
      {"two TCP on other ports", put("shop.example", none, {}, {Tcp{}, Tcp{.listen = 8443}}), ""},
      {"shadow before ambiguity", put("shop.example", none, {Http{.listen = 443}}, {Tcp{}, Tcp{}}),
       "TCP SNI route would shadow HTTP route"},
      {"HTTP routes before TCP routes", put("shop.example", none, {Http{.prefix = ""}}, {Tcp{.mode = 4}}),
       "invalid route prefix"},
      {"TCP of two concrete domains on 443",
       both(put("a.example", none, {}, {Tcp{}}), put("b.example", none, {}, {Tcp{}})), ""},
      {"TCP of a concrete domain over HTTP of another",
       both(put("a.example", none, {}, {Tcp{}}), put("b.example", none, {Http{.listen = 443}}, {})), ""},
      {"wildcard TCP over HTTP one label longer",
       both(put("*.example", none, {}, {Tcp{}}), put("shop.example", cert, {Http{.mode = 0}}, {})),
       "TCP wildcard shadows HTTP domain"},
      {"wildcard TCP over HTTP in another case",
       both(put("*.example", none, {}, {Tcp{}}), put("SHOP.EXAMPLE", none, {Http{.listen = 443}}, {})),
       "TCP wildcard shadows HTTP domain"},
      {"wildcard HTTP under concrete TCP",
       both(put("shop.example", none, {}, {Tcp{.listen = 8443}}),
            put("*.example", none, {Http{.listen = 8443}}, {})),
       "TCP wildcard shadows HTTP domain"},
      {"wildcard TCP over HTTP two labels longer",
       both(put("*.example", none, {}, {Tcp{}}), put("a.shop.example", none, {Http{.listen = 443}}, {})), ""},
      {"wildcard TCP and HTTP on different ports",
       both(put("*.example", none, {}, {Tcp{.listen = 8443}}),
            put("shop.example", cert, {Http{.mode = 0}}, {})),
       ""},
      {"default ports count in the cross check",
       both(put("*.example", none, {}, {Tcp{.listen = 80}}), put("shop.example", none, {Http{}}, {})),
       "TCP wildcard shadows HTTP domain"},
      {"domain rules before the cross check",
       both(put("*.example", none, {}, {Tcp{}}), both(put("shop.example", none, {Http{.listen = 443}}, {}),
                                                      put("z.example", none, {Http{.prefix = ""}}, {}))),
       "invalid route prefix"},
  });
}

TEST(RouteResolution, SettlesTheEffectiveMode) {
  struct ResolveCase {
    std::string name;
    v1::DomainTlsConfig domain_tls;
    int mode;
    std::optional<v1::DomainTlsConfig> tls_override;
    HttpTlsMode http_mode;
    bool passthrough;
  };
  const ResolveCase cases[] = {
      {"mode 0", tls_config(0), 0, std::nullopt, HttpTlsMode::Terminate, false},
      {"mode 1", tls_config(0), 1, std::nullopt, HttpTlsMode::Plain, true},
      {"domain mode 3", tls_config(3), 0, std::nullopt, HttpTlsMode::Plain, true},
      {"manual domain", tls_config(2), 0, std::nullopt, HttpTlsMode::Terminate, false},
      {"legacy disabled override", tls_config(2), 0, legacy_disabled(), HttpTlsMode::Plain, true},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = resolve_http_route(encode(Http{.prefix = "/api",
                                               .target = 9090,
                                               .listen = 8080,
                                               .mode = c.mode,
                                               .tls_override = c.tls_override}),
                                   c.domain_tls);
    ASSERT_TRUE(http) << http.error();
    EXPECT_EQ(*http, (ResolvedHttpRoute{"/api", "shop/web", 9090, 8080, c.http_mode}));
    auto tcp = resolve_tcp_route(encode(Tcp{.listen = 5000, .mode = c.mode, .tls_override = c.tls_override}),
                                 c.domain_tls);
    ASSERT_TRUE(tcp) << tcp.error();
    EXPECT_EQ(*tcp, (ResolvedTcpRoute{"shop/web", 8080, 5000, c.passthrough}));
  }
  const Bytes garbage = {0xff, 0xff};
  EXPECT_EQ(resolve_http_route(garbage, tls_config(0)).error(), "invalid stored route protobuf");
  EXPECT_EQ(resolve_tcp_route(garbage, tls_config(0)).error(), "invalid stored route protobuf");
  EXPECT_EQ(resolve_tcp_route(encode(Tcp{.mode = 2}), tls_config(0)).error(), "unknown route TLS mode");
}

TEST(RouteResolution, ChecksTheTarget) {
  Intent intent = app_intent();
  EXPECT_EQ(check_route_target(intent, "shop/web", 9090), 9090);
  EXPECT_EQ(check_route_target(intent, "shop/web/", 9090).error(), "route targets unknown service");
  EXPECT_EQ(check_route_target(intent, "shop/web", -8080).error(), "route target port not declared");
  intent.app.reset();
  EXPECT_EQ(check_route_target(intent, "shop/web", 9090).error(), "route requires app");
}

TEST(RouteResolution, HostsOverlap) {
  struct OverlapCase {
    std::string_view a, b;
    bool overlap;
  };
  const OverlapCase cases[] = {
      {"shop.example", "shop.example", true},   {"shop.example", "SHOP.Example", true},
      {"shop.example", "shop.example2", false}, {"*.example", "shop.example", true},
      {"*.example", "SHOP.EXAMPLE", true},      {"*.example", "*.example", true},
      {"*.example", "a.shop.example", false},   {"*.example", "example", false},
      {"*.shop.example", "*.example", false},   {"*.a.example", "*.b.example", false},
      {"*.example", "*.EXAMPLE", true},         {"a.example", "b.example", false},
  };
  for (const OverlapCase& c : cases) {
    EXPECT_EQ(hosts_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
    EXPECT_EQ(hosts_overlap(c.b, c.a), c.overlap) << c.b << " " << c.a;
  }
}

std::string sha256_hex(const Bytes& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned char b : digest)
    hex += fmt::format("{:02x}", b);
  return hex;
}

TEST_F(RouteValidation, CertificateFilesForControl) {
  Intent intent = app_intent();
  const v1::DomainTlsConfig shared = manual({.dns_names = {"a.example", "b.example", "c.example"}});
  const v1::DomainTlsConfig own = manual({.dns_names = {"c.example"}});
  intent.domains["a.example"] = domain(shared);
  intent.domains["b.example"] = domain(shared);
  intent.domains["c.example"] = domain(own);
  intent.domains["plain.example"] = domain(tls_config(0));
  intent.domains["off.example"] = domain(legacy_disabled());

  auto files = list_certificate_files_for_control(intent);
  ASSERT_TRUE(files) << files.error().display();
  const std::string shared_stem = sha256_hex(intent.domains["a.example"].tls);
  const std::string own_stem = sha256_hex(intent.domains["c.example"].tls);
  std::map<std::string, Bytes> expected = {
      {shared_stem + ".crt", to_bytes(shared.cert_pem())},
      {shared_stem + ".key", to_bytes(shared.key_pem())},
      {own_stem + ".crt", to_bytes(own.cert_pem())},
      {own_stem + ".key", to_bytes(own.key_pem())},
  };
  EXPECT_EQ(*files, expected);
  EXPECT_EQ(shared_stem.size(), 64u);

  intent.domains["d.example"] = domain(tls_config(0), {Http{.mode = 0}});
  auto refused = list_certificate_files_for_control(intent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unsupported or invalid appliance command: TLS termination requires ZOR certificate");

  EXPECT_EQ(list_certificate_files_for_control(app_intent()).value(), (std::map<std::string, Bytes>{}));
}

// The listing shows what is installed: a certificate that has expired (or is not yet valid) is listed,
// while the rollout's admission refuses it; every other rule still holds.
TEST_F(RouteValidation, CertificateFilesForControlIgnoreTheValidityPeriod) {
  Intent intent = app_intent();
  intent.domains["a.example"] =
      domain(manual({.dns_names = {"a.example"}, .not_before = 1000, .not_after = 2000}));
  EXPECT_EQ(outcome(intent), "manual TLS certificate is expired or not yet valid");
  auto files = list_certificate_files_for_control(intent);
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(files->size(), 2u);

  intent.domains["a.example"] =
      domain(manual({.dns_names = {"b.example"}, .not_before = 1000, .not_after = 2000}));
  EXPECT_FALSE(list_certificate_files_for_control(intent));
}

TEST_F(RouteValidation, RoutePortsOfAnIntent) {
  using Ports = std::set<std::uint16_t>;
  const FakeClockAt clock;
  struct PortCase {
    std::string name;
    std::function<void(Intent&)> build;
    Ports ports;
  };
  const std::vector<PortCase> cases = {
      {"no domains", [](Intent&) {}, {}},
      {"plain HTTP on its default",
       [](Intent& i) { i.domains["a.example"] = domain(legacy_disabled(), {Http{}}); },
       {80}},
      {"terminated HTTP adds its redirect port",
       [&](Intent& i) { i.domains["shop.example"] = domain(manual(), {Http{.mode = 0}}); },
       {80, 443}},
      {"terminated HTTP on its own port",
       [&](Intent& i) { i.domains["shop.example"] = domain(manual(), {Http{.listen = 8443, .mode = 0}}); },
       {80, 8443}},
      {"plain HTTP on its own port",
       [](Intent& i) { i.domains["a.example"] = domain(legacy_disabled(), {Http{.listen = 8080}}); },
       {8080}},
      {"TCP on its default and on its own port",
       [](Intent& i) {
         i.domains["a.example"] = domain(legacy_disabled(), {}, {Tcp{}});
         i.domains["b.example"] = domain(legacy_disabled(), {}, {Tcp{.listen = 5432}});
       },
       {443, 5432}},
      {"ports of every domain merge",
       [&](Intent& i) {
         i.domains["a.example"] = domain(legacy_disabled(), {Http{}, Http{.prefix = "/x", .listen = 81}});
         i.domains["shop.example"] = domain(manual(), {Http{.mode = 0}});
       },
       {80, 81, 443}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Intent intent = app_intent();
    c.build(intent);
    auto ports = load_route_ports(intent, clock.clock);
    ASSERT_TRUE(ports) << ports.error().display();
    EXPECT_EQ(*ports, c.ports);
  }
  Intent refused = app_intent();
  refused.domains["d.example"] = domain(tls_config(0), {Http{.mode = 0}});
  auto error = load_route_ports(refused, clock.clock);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "TLS termination requires ZOR certificate");
}

}  // namespace
}  // namespace tolvane::agent::route_validation_tests
