#pragma once
// Reading the server name of a TLS connection before any handshake: an incremental parser of the
// client's first flight (TLS records of the handshake type, joined into handshake messages, the first of
// which must be a ClientHello) that picks out the host_name of the server_name extension.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <tolvane/proxy/error.hpp>

namespace tolvane::proxy {

namespace messages {
inline constexpr std::string_view kTruncatedHello = "truncated TLS hello";
inline constexpr std::string_view kHelloTooLarge = "TLS hello too large";
inline constexpr std::string_view kInvalidHello = "invalid TLS hello";
inline constexpr std::string_view kSniRequired = "SNI required";
}  // namespace messages

class ClientHelloParser {
 public:
  enum class Status : std::uint8_t {
    // More bytes are needed before the ClientHello is whole.
    Incomplete,
    // The ClientHello is whole; server_name() tells whether it named a host.
    Complete,
    // The bytes are not the start of a TLS connection with a well-formed ClientHello.
    Invalid,
  };

  // Takes the next bytes the client sent. Once complete or invalid, further bytes change nothing (bytes
  // that follow the ClientHello belong to the connection, not to the parser).
  Status feed(std::string_view bytes);

  [[nodiscard]] Status status() const { return status_; }
  // The host_name entry of the server_name extension exactly as sent, once complete.
  [[nodiscard]] const std::optional<std::string>& server_name() const { return server_name_; }

 private:
  Status fail() { return status_ = Status::Invalid; }
  Status parse_hello();

  Status status_ = Status::Incomplete;
  // The record header being read (5 bytes) and how many payload bytes of the current record remain.
  std::uint8_t header_[5] = {};
  std::size_t header_length_ = 0;
  std::size_t record_remaining_ = 0;
  // The payloads of the handshake records so far, up to the end of the first handshake message.
  std::string handshake_;
  std::optional<std::string> server_name_;
};

// ClientHello reads: one chunk of this size, reused, and at most this many bytes consumed in all.
inline constexpr std::size_t kClientHelloReadBytes = 4096;
inline constexpr std::size_t kClientHelloMaxBytes = 65536;

// The server name of a TLS client, lower-cased in ASCII, and every byte read from the client to learn it
// (the ClientHello and whatever followed it in the same reads), to be replayed to whoever takes over.
struct ClientHelloCapture {
  std::string server_name;
  std::string consumed;
};

// Reads from `client` until its ClientHello is whole. Despite the name the bytes leave the socket. Fails
// with "truncated TLS hello", "TLS hello too large", "invalid TLS hello", "SNI required" (kind invalid
// input) or the read error (kind io).
[[nodiscard]] boost::asio::awaitable<std::expected<ClientHelloCapture, ProxyError>> peek_client_hello_sni(
    boost::asio::ip::tcp::socket& client);

}  // namespace tolvane::proxy
