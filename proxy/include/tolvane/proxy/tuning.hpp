#pragma once
// Limits and timeouts of the proxy workers, with their JSON form. The agent's configuration file carries
// the same record in its ingress section, so this header needs nothing of the proxy but the JSON engine.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <tolvane/json/record.hpp>

namespace tolvane::proxy {

struct Tuning {
  // Largest request body accepted on HTTP routes; 0 means no limit and no buffering (bodies stream).
  std::uint64_t max_request_body_bytes = 0;
  // Body bytes held in memory before a buffered body is spooled to a file.
  std::uint64_t request_buffer_bytes = 1048576;
  // Total bytes of spooled request bodies in one worker.
  std::uint64_t max_spool_bytes = 1073741824;
  // Client connections one worker serves at a time (a machine word, "usize" in reading errors).
  std::uint64_t max_connections = 4096;
  std::uint64_t connect_timeout_seconds = 10;
  std::uint64_t handshake_timeout_seconds = 10;
  std::uint64_t idle_timeout_seconds = 180;
  std::optional<std::uint64_t> read_timeout_seconds;
  std::optional<std::uint64_t> write_timeout_seconds;

  bool operator==(const Tuning&) const = default;
};

namespace tuning_json {

// `max_connections` is a machine word: the range of u64, but named "usize" in reading errors. The record's
// field table is declared over this mirror of Tuning, whose only difference is that member's type.
struct Usize {
  std::uint64_t value = 0;
};

struct UsizeKind {
  [[nodiscard]] std::string expecting() const { return "usize"; }
  [[nodiscard]] json::Result<void> read(json::Input& in, Usize& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != json::Token::Number) return std::unexpected(in.invalid_type(expecting()));
    auto n = in.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    if (n->type == json::Number::Type::F64)
      return std::unexpected(in.error("invalid type: " + json::found_number(*n) + ", expected usize"));
    if (n->type == json::Number::Type::I64)
      return std::unexpected(in.invalid_value(json::found_number(*n), expecting()));
    out.value = n->u;
    return {};
  }
  [[nodiscard]] json::Result<void> write(json::Output& out, const Usize& value) const {
    out.u64(value.value);
    return {};
  }
};
constexpr UsizeKind json_kind(std::type_identity<Usize>) {
  return {};
}

struct Fields {
  std::uint64_t max_request_body_bytes;
  std::uint64_t request_buffer_bytes;
  std::uint64_t max_spool_bytes;
  Usize max_connections;
  std::uint64_t connect_timeout_seconds;
  std::uint64_t handshake_timeout_seconds;
  std::uint64_t idle_timeout_seconds;
  std::optional<std::uint64_t> read_timeout_seconds;
  std::optional<std::uint64_t> write_timeout_seconds;

  // Starts from the defaults, so every absent key keeps its default.
  Fields() : Fields(Tuning{}) {}
  explicit Fields(const Tuning& t)
      : max_request_body_bytes(t.max_request_body_bytes),
        request_buffer_bytes(t.request_buffer_bytes),
        max_spool_bytes(t.max_spool_bytes),
        max_connections{t.max_connections},
        connect_timeout_seconds(t.connect_timeout_seconds),
        handshake_timeout_seconds(t.handshake_timeout_seconds),
        idle_timeout_seconds(t.idle_timeout_seconds),
        read_timeout_seconds(t.read_timeout_seconds),
        write_timeout_seconds(t.write_timeout_seconds) {}
  Tuning tuning() const {
    return Tuning{max_request_body_bytes, request_buffer_bytes,    max_spool_bytes,
                  max_connections.value,  connect_timeout_seconds, handshake_timeout_seconds,
                  idle_timeout_seconds,   read_timeout_seconds,    write_timeout_seconds};
  }
};

// Every key may be absent and then takes its default; unknown keys are refused; the array form may hold
// from 0 to 9 values.
constexpr auto json_kind(std::type_identity<Fields>) {
  constexpr auto kD = json::Presence::Defaulted;
  return json::record<Fields>(
      "Tuning", json::Unknown::Refuse,
      json::field("max_request_body_bytes", &Fields::max_request_body_bytes, kD),
      json::field("request_buffer_bytes", &Fields::request_buffer_bytes, kD),
      json::field("max_spool_bytes", &Fields::max_spool_bytes, kD),
      json::field("max_connections", &Fields::max_connections, kD),
      json::field("connect_timeout_seconds", &Fields::connect_timeout_seconds, kD),
      json::field("handshake_timeout_seconds", &Fields::handshake_timeout_seconds, kD),
      json::field("idle_timeout_seconds", &Fields::idle_timeout_seconds, kD),
      json::field("read_timeout_seconds", &Fields::read_timeout_seconds, kD),
      json::field("write_timeout_seconds", &Fields::write_timeout_seconds, kD));
}

struct TuningKind {
  [[nodiscard]] std::string expecting() const { return json::kind_of<Fields>().expecting(); }
  [[nodiscard]] json::Result<void> read(json::Input& in, Tuning& out) const {
    Fields fields;
    if (auto r = json::kind_of<Fields>().read(in, fields); !r) return r;
    out = fields.tuning();
    return {};
  }
  [[nodiscard]] json::Result<void> write(json::Output& out, const Tuning& value) const {
    return json::kind_of<Fields>().write(out, Fields(value));
  }
};

}  // namespace tuning_json

constexpr tuning_json::TuningKind json_kind(std::type_identity<Tuning>) {
  return {};
}

}  // namespace tolvane::proxy
