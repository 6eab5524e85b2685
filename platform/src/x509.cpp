/*
 * Reads certificates and private keys from PEM text with OpenSSL, and checks validity times and
 * whether a key belongs to a certificate. The text is first split into labelled DER blocks; the
 * certificate and key readers then choose blocks by label and decode them into owning pointers.
 * OpenSSL leaves its errors in a queue per thread, so the queue is cleared before a decode or
 * comparison, or an older entry could be reported as the reason.
 */
#include <climits>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <tolvane/platform/x509.hpp>

namespace tolvane::platform::x509 {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day last; January and February belong to the year
  // before. 1970-01-01 becomes year 1969, era 4, year 369 of the era and day 306, and the sum is
  // exactly 719468, giving 0.
  y -= m <= 2;
  // Rounds down for negative years too, so `yoe` stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time) {
  struct tm tm {};
  // Null has to be refused first, because ASN1_TIME_to_tm fills in the current time for it.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  const std::int64_t days =
      days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace

void CertificateFree::operator()(x509_st* certificate) const noexcept {
  X509_free(certificate);
}
void KeyFree::operator()(evp_pkey_st* key) const noexcept {
  EVP_PKEY_free(key);
}

PemBlock::~PemBlock() {
  // A block may hold a private key, so its bytes are wiped before the memory is released.
  OPENSSL_cleanse(der.data(), der.size());
}

bool is_private_key_label(std::string_view label) noexcept {
  return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "PRIVATE KEY";
}

// Reports the oldest queued error and drops the rest, so that a later call does not pick them up.
// The fallback serves when the queue is empty.
std::string take_library_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text, bool stop_at_key) {
  // The memory BIO takes its length as an int, and a negative one would make it look for a
  // terminating zero.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("PEM text too large");
  std::vector<PemBlock> blocks;
  if (text.empty()) return blocks;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(take_library_error("out of memory"));
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // This reason means that no further block begins, which is the normal end. Text without any
      // PEM block therefore gives an empty list, not an error.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      const char* reason = ERR_reason_error_string(code);
      ERR_clear_error();
      return std::unexpected(reason != nullptr ? std::string(reason) : std::string("malformed PEM text"));
    }
    PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The decoded bytes have been copied into the block, and this buffer may hold a key, so it is
    // wiped as it is freed.
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    // Asked before the move, which leaves the label of `block` unspecified.
    const bool key = is_private_key_label(block.label);
    blocks.push_back(std::move(block));
    // The key is then the last block, which read_first_private_key relies on, and text after it is
    // not examined.
    if (stop_at_key && key) return blocks;
  }
}

Certificate parse_certificate(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  Certificate certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 advances `p` past what it read; bytes left after the certificate make it refused.
  if (!certificate || p != end) return nullptr;
  return certificate;
}

PrivateKey decode_private_key(const PemBlock& block) {
  if (block.der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const auto length = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  if (block.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
  } else if (block.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length);
  } else if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length)) {
    // The key is an object of its own, so the PKCS#8 structure is freed whether or not the
    // conversion worked.
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  return PrivateKey(key);
}

std::optional<std::pair<std::int64_t, std::int64_t>> validity_window(const x509_st* certificate) {
  auto not_before = unix_seconds(X509_get0_notBefore(certificate));
  auto not_after = unix_seconds(X509_get0_notAfter(certificate));
  if (!not_before || !not_after) return std::nullopt;
  return std::make_pair(*not_before, *not_after);
}

// Gives 1 for a match, 0 for a mismatch, -1 when the certificate's key cannot be read and -2 when
// the comparison is unsupported. The -1 that EVP_PKEY_eq returns for differing key types becomes
// 0, which keeps the two meanings apart.
int key_pairs_with(const evp_pkey_st* key, const x509_st* certificate) {
  const EVP_PKEY* public_key = X509_get0_pubkey(certificate);
  if (public_key == nullptr) return -1;
  const int equal = EVP_PKEY_eq(key, public_key);
  return equal == 1 ? 1 : (equal == -2 ? -2 : 0);
}

std::expected<void, Failure> key_matches(const evp_pkey_st* key, const x509_st* certificate) {
  ERR_clear_error();
  switch (key_pairs_with(key, certificate)) {
    case 1:
      return {};
    case -1:
      return std::unexpected(Failure{false, take_library_error("certificate public key unreadable")});
    default:
      return std::unexpected(
          Failure{false, take_library_error("private key does not match the certificate")});
  }
}

// Blocks with other labels are skipped, and text without certificates gives an empty list. One
// certificate that fails to decode fails the whole call. The flag in Failure is true when the PEM
// text itself was unreadable and false when a block's content was refused.
std::expected<std::vector<Certificate>, Failure> read_certificates(std::string_view text) {
  auto blocks = read_pem_blocks(text, false);
  if (!blocks) return std::unexpected(Failure{true, std::move(blocks.error())});
  std::vector<Certificate> out;
  for (const PemBlock& block : *blocks) {
    if (block.label != "CERTIFICATE") continue;
    ERR_clear_error();
    Certificate certificate = parse_certificate(block.der);
    if (!certificate) return std::unexpected(Failure{false, take_library_error("certificate refused")});
    out.push_back(std::move(certificate));
  }
  return out;
}

// Finding no key is a success with a null pointer, so callers must test the pointer as well as the
// result.
std::expected<PrivateKey, Failure> read_first_private_key(std::string_view text) {
  auto blocks = read_pem_blocks(text, true);
  if (!blocks) return std::unexpected(Failure{true, std::move(blocks.error())});
  if (blocks->empty() || !is_private_key_label(blocks->back().label)) return PrivateKey();
  ERR_clear_error();
  PrivateKey key = decode_private_key(blocks->back());
  if (!key) return std::unexpected(Failure{false, take_library_error("private key refused")});
  return key;
}

}  // namespace tolvane::platform::x509
