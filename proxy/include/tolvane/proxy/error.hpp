#pragma once
#include <string>
#include <utility>

namespace tolvane::proxy {

// The proxy's error value. `display()` is the exact text callers report.
struct ProxyError {
  enum class Kind {
    // A snapshot, route or handshake request refused by the proxy's rules (fixed messages).
    InvalidInput,
    // A record that could not be read from JSON.
    InvalidData,
    // A refusal of the TLS library while it assembled a server configuration (the library's own text).
    Tls,
    // A read, write or connect of a connection failed (the system's text).
    Io,
    // A deadline of a connection passed.
    TimedOut,
  };

  Kind kind = Kind::InvalidInput;
  std::string message;

  static ProxyError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static ProxyError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text)}; }
  static ProxyError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static ProxyError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ProxyError timed_out(std::string text) { return {Kind::TimedOut, std::move(text)}; }

  const std::string& display() const { return message; }
  bool operator==(const ProxyError&) const = default;
};

}  // namespace tolvane::proxy
