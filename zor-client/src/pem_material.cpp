/*
 * Reads certificates and private keys out of PEM text and checks them with OpenSSL. Both readers
 * give each_section a visitor that gets one decoded section at a time. A visitor keeps refused
 * content in a captured variable, since a failure of each_section itself means PEM that cannot be
 * read. OpenSSL's error queue is shared by all calls on a thread, so it is cleared at several
 * points to keep an old entry from being blamed for a new failure.
 */
#include "pem_material.hpp"

#include <cstring>
#include <optional>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace tolvane::zor_client::pem {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// One PEM section: its label and its DER bytes, wiped when it goes (it may hold a key).
struct Section {
  std::string label;
  unsigned char* data = nullptr;
  long length = 0;
  // PEM_read_bio allocates the data, so OpenSSL has to free it. A copy of a Section would free it
  // twice; pass it by reference.
  ~Section() {
    if (data) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
};

bool is_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Reads the sections of `text` one by one; `visit` returns false to stop. A section that is not
// well-formed PEM fails; text outside sections is skipped.
template <class Visit>
std::expected<void, Failure> each_section(std::string_view text, Visit visit) {
  if (text.empty()) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(Failure{true, last_error_text("cannot read PEM")});
  // The loop tells the end of the text by the last queued error, so entries from earlier calls
  // must be gone first.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    Section section;
    if (PEM_read_bio(bio.get(), &name, &header, &section.data, &section.length) != 1) {
      const unsigned long error = ERR_peek_last_error();
      // Running out of text shows up as a missing start line. That is the normal end, also for
      // text without a single section; other errors mean a damaged section.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return {};
      }
      return std::unexpected(Failure{true, last_error_text("malformed PEM")});
    }
    section.label = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // A stop by the visitor is a success, and the text after that section is not read.
    if (!visit(section)) return {};
  }
}

}  // namespace

std::string last_error_text(std::string_view fallback) {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(error, buffer, sizeof buffer);
  return buffer;
}

std::expected<std::vector<Certificate>, Failure> read_certificates(std::string_view text) {
  std::vector<Certificate> out;
  std::optional<Failure> refused;
  auto read = each_section(text, [&](const Section& s) {
    if (s.label != "CERTIFICATE") return true;
    // d2i_X509 moves the pointer it is given, so it gets a copy; the section still needs the
    // original to free its data.
    const unsigned char* p = s.data;
    Certificate cert(d2i_X509(nullptr, &p, s.length));
    if (!cert) {
      refused = Failure{false, last_error_text("certificate refused")};
      return false;
    }
    out.push_back(std::move(cert));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  // One refused certificate fails the whole read, even when earlier ones were good.
  if (refused) return std::unexpected(*refused);
  return out;
}

std::expected<PrivateKey, Failure> read_first_key(std::string_view text) {
  PrivateKey key;
  std::optional<Failure> refused;
  bool found = false;
  auto read = each_section(text, [&](const Section& s) {
    if (!is_key_label(s.label)) return true;
    found = true;
    const unsigned char* p = s.data;
    // A PKCS#8 section names its algorithm inside; for the two older forms the key type comes from
    // the label.
    if (s.label == "PRIVATE KEY") {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, s.length);
      if (info) {
        key.reset(EVP_PKCS82PKEY(info));
        PKCS8_PRIV_KEY_INFO_free(info);
      }
    } else {
      const int type = s.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
      key.reset(d2i_PrivateKey(type, nullptr, &p, s.length));
    }
    // Covers a section that does not parse as well as one that parses but gives no usable key,
    // since `key` is null in both cases.
    if (!key) refused = Failure{false, last_error_text("private key refused")};
    return false;
  });
  if (!read) return std::unexpected(read.error());
  if (refused) return std::unexpected(*refused);
  // A null key is a success here and means no key section, so callers must test for it before
  // using the key.
  if (!found) return PrivateKey();
  return key;
}

std::expected<void, Failure> key_matches(EVP_PKEY* key, X509* certificate) {
  // Borrowed from the certificate: it must not be freed here.
  EVP_PKEY* public_key = X509_get0_pubkey(certificate);
  if (public_key == nullptr)
    return std::unexpected(Failure{false, last_error_text("certificate public key unreadable")});
  ERR_clear_error();
  // The result is 0 for different keys and negative for types that cannot be compared, so anything
  // but 1 is a failure.
  if (EVP_PKEY_eq(key, public_key) != 1)
    return std::unexpected(Failure{false, last_error_text("private key does not match the certificate")});
  return {};
}

std::expected<std::size_t, Failure> add_to_trust_store(const std::vector<Certificate>& certs) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(Failure{false, last_error_text("cannot make a trust store")});
  // The store is a trial only and is freed on return; the certificates stay with the caller, and
  // the result is the length of the list.
  for (const auto& cert : certs)
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
      return std::unexpected(Failure{false, last_error_text("CA certificate refused")});
  return certs.size();
}

}  // namespace tolvane::zor_client::pem
