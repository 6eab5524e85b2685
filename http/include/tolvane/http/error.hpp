#pragma once
#include <string>
#include <utility>

namespace tolvane::http {

// The error value of the HTTP layer. `display()` is the text callers report.
struct HttpError {
  enum class Kind {
    io,              // a read, write or connect failed (the system's text)
    timed_out,       // a deadline passed
    invalid_input,   // a message refused by the protocol rules
    unexpected_eof,  // the stream ended early
    closed,          // the connection went away before the exchange ended
    protocol,        // the peer broke the protocol
  };

  Kind kind = Kind::io;
  std::string message;

  static HttpError io(std::string text) { return {Kind::io, std::move(text)}; }
  static HttpError timed_out(std::string text) { return {Kind::timed_out, std::move(text)}; }
  static HttpError invalid_input(std::string text) { return {Kind::invalid_input, std::move(text)}; }
  static HttpError unexpected_eof(std::string text) { return {Kind::unexpected_eof, std::move(text)}; }
  static HttpError closed(std::string text) { return {Kind::closed, std::move(text)}; }
  static HttpError protocol(std::string text) { return {Kind::protocol, std::move(text)}; }

  const std::string& display() const { return message; }
  bool operator==(const HttpError&) const = default;
};

}  // namespace tolvane::http
