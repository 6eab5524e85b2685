/*
 * Makes a fresh P-256 key and a certificate request signed with it, and returns both as PEM text.
 * The request is built in order: subject, alternative name, public key, signature; then both
 * objects are written through memory BIOs. The first step that fails ends the work with an error
 * text drawn from OpenSSL.
 */
#include "csr.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <tolvane/platform/x509.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::zor_client::csr {

namespace pem = platform::x509;
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

std::unexpected<std::string> failure(std::string_view what) {
  return std::unexpected(pem::take_library_error(what));
}

// The BIO's bytes; a secure-memory BIO clears its buffer when it is freed.
template <class Write>
std::expected<std::string, std::string> write_pem(Write write, std::string_view what) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || write(bio.get()) != 1) return failure(what);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to the BIO's own buffer, which has no terminator and goes away with
  // the BIO, so the bytes are copied out by length here.
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::expected<KeyAndRequest, std::string> make_key_and_request(std::string_view organization) {
  pem::PrivateKey key(EVP_EC_gen("P-256"));
  if (!key) return failure("cannot generate the key");

  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // Version 0 is the encoded form of PKCS#10 version 1.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return failure("cannot make the request");
  // The name still belongs to the request: entries added to it land there directly, and it must
  // not be freed here.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  const std::string cn = "127.0.0.1:9400";
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1)
    return failure("cannot set the subject");
  if (!organization.empty() &&
      X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(organization.data()),
                                 static_cast<int>(organization.size()), -1, 0) != 1)
    return failure("cannot set the subject");

  // The one alternative name the control plane expects for a node: IP 127.0.0.1.
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
  const bool added = extensions && san && sk_X509_EXTENSION_push(extensions, san) > 0 &&
                     X509_REQ_add_extensions(req.get(), extensions) == 1;
  // A successful push hands san to the stack, and the pop_free below releases it. If the push
  // failed the stack is still empty, so san is released on its own; doing so after a successful
  // push would free it twice.
  if (!added && san && extensions && sk_X509_EXTENSION_num(extensions) == 0) X509_EXTENSION_free(san);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!added) return failure("cannot add the alternative name");

  // The signature covers the subject, extensions and public key, so it must come last.
  // X509_REQ_sign returns the signature's length, not 1, hence the test for <= 0.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
    return failure("cannot sign the request");

  auto request_lf =
      write_pem([&](BIO* b) { return PEM_write_bio_X509_REQ(b, req.get()); }, "cannot write the request");
  if (!request_lf) return std::unexpected(request_lf.error());
  // With no cipher and no passphrase the key is written unencrypted.
  auto key_pem = write_pem(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
      "cannot write the key");
  if (!key_pem) return std::unexpected(key_pem.error());

  KeyAndRequest out;
  out.key_pem = std::move(*key_pem);
  // OpenSSL ends lines with LF; the control plane's request form ends them with CR LF.
  for (char c : *request_lf) {
    // "A\nB\n" becomes "A\r\nB\r\n". Only the request is converted; the key keeps its LF endings.
    if (c == '\n') out.request_pem += '\r';
    out.request_pem += c;
  }
  return out;
}

}  // namespace tolvane::zor_client::csr
