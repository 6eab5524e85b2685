#pragma once
#include <string>
#include <utility>

namespace tolvane::proxy {

// The proxy's error value. `display()` is the exact text callers report.
struct ProxyError {
  enum class Kind {
    // A snapshot, route or handshake request refused by the proxy's rules (fixed messages).
    invalid_input,
    // A record that could not be read from JSON.
    invalid_data,
    // A refusal of the TLS library while it assembled a server configuration (the library's own text).
    tls,
    // A read, write or connect of a connection failed (the system's text).
    io,
    // A deadline of a connection passed.
    timed_out,
  };

  Kind kind = Kind::invalid_input;
  std::string message;

  static ProxyError invalid_input(std::string text) { return {Kind::invalid_input, std::move(text)}; }
  static ProxyError invalid_data(std::string text) { return {Kind::invalid_data, std::move(text)}; }
  static ProxyError tls(std::string text) { return {Kind::tls, std::move(text)}; }
  static ProxyError io(std::string text) { return {Kind::io, std::move(text)}; }
  static ProxyError timed_out(std::string text) { return {Kind::timed_out, std::move(text)}; }

  const std::string& display() const { return message; }
  bool operator==(const ProxyError&) const = default;
};

}  // namespace tolvane::proxy
