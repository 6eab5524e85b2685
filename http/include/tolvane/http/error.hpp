#pragma once
#include <string>
#include <utility>

namespace tolvane::http {

// The error value of the HTTP layer. `display()` is the text callers report.
struct HttpError {
  enum class Kind {
    Io,             // a read, write or connect failed (the system's text)
    TimedOut,       // a deadline passed
    InvalidInput,   // a message refused by the protocol rules
    UnexpectedEof,  // the stream ended early
    Closed,         // the connection went away before the exchange ended
    Protocol,       // the peer broke the protocol
  };

  Kind kind = Kind::Io;
  std::string message;

  static HttpError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static HttpError timed_out(std::string text) { return {Kind::TimedOut, std::move(text)}; }
  static HttpError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static HttpError unexpected_eof(std::string text) { return {Kind::UnexpectedEof, std::move(text)}; }
  static HttpError closed(std::string text) { return {Kind::Closed, std::move(text)}; }
  static HttpError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }

  const std::string& display() const { return message; }
  bool operator==(const HttpError&) const = default;
};

}  // namespace tolvane::http
