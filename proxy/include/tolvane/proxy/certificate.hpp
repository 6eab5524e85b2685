#pragma once
// A certificate chain with its private key, read and checked one way for every holder: the agent when it
// admits a manual certificate with a release, and the proxy when it builds the TLS configuration that will
// serve it. Both walk the same steps in the same order, so the agent never admits a pair the proxy then
// refuses to serve; each caller words the faults in its own texts.
//
// OpenSSL types appear here only as opaque pointers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/platform/clock.hpp>

struct x509_st;
struct evp_pkey_st;

namespace tolvane::proxy {

using WallTime = std::chrono::system_clock::time_point;

// The wall time of `clock`, the source of the current time for validity checks.
WallTime read_clock(const platform::Clock& clock);

// Whether the second of `now` lies inside [not_before, not_after] (Unix seconds), both ends included.
bool validity_covers(std::int64_t not_before, std::int64_t not_after, WallTime now);

// What a check found wrong, in the order the steps run.
enum class CertificateFault {
  CertificatePem,      // the certificate text is not readable PEM
  MissingLeaf,         // it holds no certificate block
  InvalidLeaf,         // the leaf does not parse, its validity times do not read, or its extensions are bad
  NotCurrent,          // the check time lies outside the leaf's validity period
  InvalidName,         // a concrete hostname that is no server name (of the names the caller accepts)
  NameNotCovered,      // the leaf is not valid for the concrete hostname
  WildcardNotCovered,  // no DNS name of the leaf equals the wildcard hostname
  KeyPem,              // the key text is not readable PEM
  MissingKey,          // it holds no private key block (PKCS#1, SEC1 or PKCS#8)
  KeyMismatch,         // the key does not load, the TLS layer refuses it or the leaf, or it is not the leaf's
  KeyUnverifiable,     // the key cannot show its public half, so the pair cannot be compared
  InvalidChain,        // a certificate block after the leaf does not parse
};

struct CertificateProblem {
  CertificateFault fault;
  // certificate_pem: the PEM reader's own text. key_mismatch: the TLS layer's reason. Otherwise empty.
  // Never any key material.
  std::string detail;
  // For the key faults after the key block was found: the key's format ("PKCS#1 RSA", "SEC1 EC",
  // "PKCS#8") and the leaf's public key ("id-ecPublicKey prime256v1 256 bits"), for a log line.
  std::string key_format;
  std::string leaf_key;
};

// Which concrete hostnames may be checked against the leaf.
enum class ServerNames {
  // A DNS name only. A name whose last label is all digits reads as an address and is refused.
  Dns,
  // A DNS name, or an IPv4 address in dotted form, checked against the leaf's IP address entries.
  DnsOrIpv4,
};

struct CertificateRequest {
  std::string_view hostname;  // a valid host pattern: a concrete name or "*." and a name
  std::string_view cert_pem;  // every certificate block in order is the chain, leaf first
  std::string_view key_pem;   // the first private key block is the key
  ServerNames names = ServerNames::Dns;
  std::optional<WallTime> valid_at;  // none: the validity period is not checked
};

// A chain and key that passed every check.
class CheckedCertificate {
 public:
  struct Parts;
  explicit CheckedCertificate(std::shared_ptr<const Parts> parts);

  x509_st* leaf() const;
  // The certificates after the leaf, in order.
  const std::vector<std::shared_ptr<x509_st>>& intermediates() const;
  evp_pkey_st* key() const;
  std::int64_t not_before() const;  // Unix seconds
  std::int64_t not_after() const;

 private:
  std::shared_ptr<const Parts> parts_;
};

// Runs every step in order and stops at the first fault.
[[nodiscard]] std::expected<CheckedCertificate, CertificateProblem> check_certificate(
    const CertificateRequest& request);

// The validity window of the leaf (the first certificate block) alone: certificate_pem, missing_leaf or
// invalid_leaf when it cannot be read.
struct LeafWindow {
  std::int64_t not_before;
  std::int64_t not_after;
};
[[nodiscard]] std::expected<LeafWindow, CertificateProblem> read_leaf_window(std::string_view cert_pem);

}  // namespace tolvane::proxy
