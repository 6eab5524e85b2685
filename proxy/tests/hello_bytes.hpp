#pragma once
// ClientHello bytes for tests: real ones from OpenSSL's client, and hand-made ones for the malformed and
// oversized cases no real client sends.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace tolvane::proxy::testing {

inline void put16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}
inline void put24(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 16) & 0xff));
  put16(out, value);
}

inline std::string extension(std::uint16_t type, const std::string& body) {
  std::string out;
  put16(out, type);
  put16(out, body.size());
  return out + body;
}

inline std::string server_name_extension(const std::string& host) {
  std::string entry;
  entry.push_back(0);  // host_name
  put16(entry, host.size());
  entry += host;
  std::string list;
  put16(list, entry.size());
  return extension(0, list + entry);
}

// A ClientHello handshake message (type, length, body) with the given extensions block contents.
inline std::string hello_message(const std::optional<std::string>& extensions) {
  std::string body;
  put16(body, 0x0303);
  body += std::string(32, '\x11');  // random
  body.push_back(0);                // no session id
  put16(body, 2);
  put16(body, 0x1301);  // one cipher suite
  body.push_back(1);
  body.push_back(0);  // null compression
  if (extensions) {
    put16(body, extensions->size());
    body += *extensions;
  }
  std::string message;
  message.push_back(1);
  put24(message, body.size());
  return message + body;
}

// Handshake bytes framed as records of at most `fragment` payload bytes each.
inline std::string records(const std::string& handshake, std::size_t fragment = 16384, char type = 22) {
  std::string out;
  for (std::size_t at = 0; at < handshake.size(); at += fragment) {
    const std::string part = handshake.substr(at, fragment);
    out.push_back(type);
    put16(out, 0x0301);
    put16(out, part.size());
    out += part;
  }
  return out;
}

inline std::string hello_for(const std::string& host) {
  return records(hello_message(server_name_extension(host)));
}

// A hand-made hello for `host` that is exactly `total` bytes long on the wire (records included), padded
// with an extension of its own.
inline std::string hello_of_size(const std::string& host, std::size_t total) {
  const std::size_t base = hello_message(server_name_extension(host) + extension(21, "")).size();
  // Each record adds five bytes of header to the message; find the record count that fits.
  for (std::size_t count = 1; count * 5 < total; ++count) {
    const std::size_t message = total - 5 * count;
    if (message < base || (message + 16383) / 16384 != count) continue;
    return records(
        hello_message(server_name_extension(host) + extension(21, std::string(message - base, '\0'))));
  }
  throw std::runtime_error("no hello of that size");
}

// What OpenSSL's own client sends first, with `host` as its server name (none when empty), and optionally
// an extension of `padding` bytes to make it large (it is then split into several records).
inline std::string openssl_client_hello(const std::string& host, std::size_t padding = 0) {
  static std::string pad;
  pad.assign(padding, 'p');
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (padding != 0) {
    SSL_CTX_add_client_custom_ext(
        ctx, 0xfe01,
        [](SSL*, unsigned, const unsigned char** out, size_t* outlen, int*, void*) -> int {
          *out = reinterpret_cast<const unsigned char*>(pad.data());
          *outlen = pad.size();
          return 1;
        },
        nullptr, nullptr, nullptr, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  if (!host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
  (void)SSL_do_handshake(ssl);
  std::string bytes;
  char buffer[4096];
  int n = 0;
  while ((n = BIO_read(out, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (bytes.empty()) throw std::runtime_error("OpenSSL wrote no ClientHello");
  return bytes;
}

}  // namespace tolvane::proxy::testing
