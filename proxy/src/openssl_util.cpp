/*
 * Turns PEM text into labelled DER blocks, DER into an X509 object, and a certificate's validity
 * dates into Unix seconds. Failures come back as an error text, a null pointer or nullopt.
 * OpenSSL's error queue is shared by the whole thread, so the parsing functions empty it before
 * returning and no stale entry is blamed on a later call.
 */
#include "openssl_util.hpp"

#include <climits>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace tolvane::proxy {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls last. For 1970-01-01, y becomes 1969, era
  // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time) {
  struct tm tm {};
  // ASN1_TIME_to_tm reads a null time as the current time, so null is refused first.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  const std::int64_t days =
      days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace

std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

PemBlock::~PemBlock() {
  OPENSSL_cleanse(der.data(), der.size());
}

std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text, bool stop_at_key) {
  // BIO_new_mem_buf takes an int length, and a negative one would mean a NUL-terminated string.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("PEM text too large");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(take_openssl_error("out of memory"));
  ERR_clear_error();
  std::vector<PemBlock> blocks;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // Finding no further BEGIN line is the normal end, so text without blocks gives an empty
      // vector. Another error discards the blocks already read.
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
    // The buffer may hold a private key, so it is wiped as it is freed.
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    const bool key =
        block.label == "RSA PRIVATE KEY" || block.label == "EC PRIVATE KEY" || block.label == "PRIVATE KEY";
    blocks.push_back(std::move(block));
    if (stop_at_key && key) return blocks;
  }
}

X509Ptr parse_x509(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  // d2i_X509 moves p past what it parsed; bytes left after the certificate make the input invalid.
  if (!certificate || p != end) return nullptr;
  return certificate;
}

std::optional<std::pair<std::int64_t, std::int64_t>> validity_window(const X509* certificate) {
  auto not_before = unix_seconds(X509_get0_notBefore(certificate));
  auto not_after = unix_seconds(X509_get0_notAfter(certificate));
  if (!not_before || !not_after) return std::nullopt;
  return std::make_pair(*not_before, *not_after);
}

}  // namespace tolvane::proxy
