/*
 * Converts proxy snapshots and their parts between C++ records, JSON text and `json::Value` trees,
 * and digests a value. Nearly all public functions are thin typed wrappers over a few templates,
 * which leave the field handling to the JSON library's kinds. Only socket addresses and listener
 * kinds have hand-written readers and writers here. A reader peeks at the next token before
 * consuming it, so a wrong type is reported as such, and failures travel back as `json::Error`
 * values.
 */
#include "tolvane/proxy/snapshot_json.hpp"

#include <array>

#include <tolvane/platform/sha256.hpp>

namespace tolvane::proxy {
namespace {

// Used for the error text only; parsing goes through `listener_kind_from_name`. A new kind has to
// be added in both places, and to the indices listed in `unknown_variant`.
constexpr std::string_view kKindWords[] = {"public", "probe", "tunnel"};

json::Error unknown_variant(const json::Input& in, std::string_view word) {
  return in.error("unknown variant `" + std::string(word) + "`, expected " +
                  json::one_of({kKindWords[0], kKindWords[1], kKindWords[2]}));
}

// The result is dereferenced without a check, so this suits only records whose writers cannot
// fail.
template <class T>
json::Value value_of(const T& record) {
  // Records hold no paths, the one thing a writer can refuse.
  return *json::to_value(record);
}

template <class T>
json::Result<T> read_text(std::string_view text) {
  return json::from_json<T>(text);
}

template <class T>
json::Result<T> read_value(const json::Value& value) {
  return json::from_value<T>(value);
}

}  // namespace

// Accepts only a JSON string holding an address that `SocketAddress::parse` takes. `out` is
// assigned last, so a failed read leaves it as it was.
json::Result<void> SocketAddressKind::read(json::Input& in, SocketAddress& out) const {
  auto token = in.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != json::Token::String) return std::unexpected(in.invalid_type(expecting()));
  auto text = in.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  auto address = SocketAddress::parse(*text);
  if (!address) return std::unexpected(in.error("invalid socket address syntax"));
  out = *address;
  return {};
}

json::Result<void> SocketAddressKind::write(json::Output& out, const SocketAddress& value) const {
  out.string(value.to_string());
  return {};
}

// Accepts two shapes: the bare word, as in "probe", or an object whose single key is the word and
// whose value is null, as in {"probe": null}. Text and already built values take separate paths
// because they report malformed objects differently.
json::Result<void> ListenerKindKind::read(json::Input& in, ListenerKind& out) const {
  // Sets `out` as soon as the word is known. In the object forms the payload is checked
  // afterwards, so `out` may have changed even when the read fails; callers must go by the result.
  auto take = [&](std::string_view word) -> json::Result<void> {
    auto kind = listener_kind_from_name(word);
    if (!kind) return std::unexpected(unknown_variant(in, word));
    out = *kind;
    return {};
  };
  auto token = in.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token == json::Token::String) {
    auto word = in.read_string();
    if (!word) return std::unexpected(std::move(word.error()));
    return take(*word);
  }
  // The pointer form of the cast yields null for any other input, which then falls through to the
  // path for built values.
  if (dynamic_cast<json::TextInput*>(&in) != nullptr) {
    // Text is read as a stream: the one-entry object is checked entry by entry, and other values are a
    // syntax fault.
    if (*token != json::Token::Object)
      return std::unexpected(in.error("expected value", json::Error::Kind::Syntax));
    if (auto r = in.begin_object(); !r) return r;
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // An empty object has no first key and ends here.
    if (!*key) return std::unexpected(in.error("expected value", json::Error::Kind::Syntax));
    // The word is judged before its payload: {"other": 5} is reported as an unknown variant, not
    // as a wrong payload type.
    if (auto r = take(**key); !r) return r;
    auto value = in.peek();
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value != json::Token::Null) return std::unexpected(in.invalid_type("unit"));
    if (auto r = in.read_null(); !r) return r;
    return in.end_object();
  }
  // An already shaped value: the object is judged whole.
  if (*token != json::Token::Object) return std::unexpected(in.invalid_type("string or map"));
  auto value = in.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  const json::Object& entries = *value->as_object();
  // Both {} (size 0) and {"public": null, "probe": null} (size 2) are refused here, before any
  // word is looked at.
  if (entries.size() != 1) return std::unexpected(in.invalid_value("map", "map with a single key"));
  const auto& [word, payload] = *entries.begin();
  if (auto r = take(word); !r) return r;
  if (!payload.is_null()) {
    // The object has already been consumed from `in`, so a second input over the payload makes the
    // type error describe the payload itself.
    json::ValueInput inner(payload);
    return std::unexpected(inner.invalid_type("unit"));
  }
  return {};
}

// Writes the bare word, never the object form, so what is written reads back through the string
// branch of `read`.
json::Result<void> ListenerKindKind::write(json::Output& out, const ListenerKind& value) const {
  out.string(listener_kind_name(value));
  return {};
}

void snapshot_to_json(const Snapshot& snapshot, std::string& out) {
  json::CompactOutput output(out);
  (void)json::kind_of<Snapshot>().write(output, snapshot);
}

// Compact form, built in a fresh string by the overload above.
std::string snapshot_to_json(const Snapshot& snapshot) {
  std::string out;
  snapshot_to_json(snapshot, out);
  return out;
}

void snapshot_to_json_pretty(const Snapshot& snapshot, std::string& out) {
  json::PrettyOutput output(out);
  (void)json::kind_of<Snapshot>().write(output, snapshot);
}

json::Value snapshot_to_value(const Snapshot& snapshot) {
  return value_of(snapshot);
}
json::Value listener_to_value(const Listener& listener) {
  return value_of(listener);
}
// Builds the string value directly, giving the same word that `ListenerKindKind::write` emits.
json::Value listener_kind_to_value(ListenerKind kind) {
  return json::Value(listener_kind_name(kind));
}
json::Value endpoint_to_value(const Endpoint& endpoint) {
  return value_of(endpoint);
}
json::Value http_route_to_value(const HttpRoute& route) {
  return value_of(route);
}
json::Value tcp_route_to_value(const TcpRoute& route) {
  return value_of(route);
}
json::Value certificate_to_value(const Certificate& certificate) {
  return value_of(certificate);
}
json::Value probe_route_to_value(const ProbeRoute& probe) {
  return value_of(probe);
}
json::Value tuning_to_value(const Tuning& tuning) {
  return value_of(tuning);
}
json::Value certificate_status_to_value(const CertificateStatus& status) {
  return value_of(status);
}
json::Value drain_status_to_value(const DrainStatus& status) {
  return value_of(status);
}

json::Result<Snapshot> snapshot_from_json(std::string_view text) {
  return read_text<Snapshot>(text);
}
json::Result<Listener> listener_from_json(std::string_view text) {
  return read_text<Listener>(text);
}
// Expects JSON text, so the word needs its quotes: "tunnel" with them is read, the bare letters
// are not.
json::Result<ListenerKind> listener_kind_from_json(std::string_view text) {
  return read_text<ListenerKind>(text);
}
json::Result<Endpoint> endpoint_from_json(std::string_view text) {
  return read_text<Endpoint>(text);
}
json::Result<HttpRoute> http_route_from_json(std::string_view text) {
  return read_text<HttpRoute>(text);
}
json::Result<TcpRoute> tcp_route_from_json(std::string_view text) {
  return read_text<TcpRoute>(text);
}
json::Result<Certificate> certificate_from_json(std::string_view text) {
  return read_text<Certificate>(text);
}
json::Result<ProbeRoute> probe_route_from_json(std::string_view text) {
  return read_text<ProbeRoute>(text);
}
json::Result<Tuning> tuning_from_json(std::string_view text) {
  return read_text<Tuning>(text);
}

json::Result<Snapshot> snapshot_from_value(const json::Value& value) {
  return read_value<Snapshot>(value);
}
json::Result<Listener> listener_from_value(const json::Value& value) {
  return read_value<Listener>(value);
}
// Takes the path for built values in `ListenerKindKind::read` when the value is an object.
json::Result<ListenerKind> listener_kind_from_value(const json::Value& value) {
  return read_value<ListenerKind>(value);
}
json::Result<Endpoint> endpoint_from_value(const json::Value& value) {
  return read_value<Endpoint>(value);
}
json::Result<HttpRoute> http_route_from_value(const json::Value& value) {
  return read_value<HttpRoute>(value);
}
json::Result<TcpRoute> tcp_route_from_value(const json::Value& value) {
  return read_value<TcpRoute>(value);
}
json::Result<Certificate> certificate_from_value(const json::Value& value) {
  return read_value<Certificate>(value);
}
json::Result<ProbeRoute> probe_route_from_value(const json::Value& value) {
  return read_value<ProbeRoute>(value);
}
// The whole optional is the type being read, so its own reader decides what counts as absent.
json::Result<std::optional<ProbeRoute>> optional_probe_route_from_value(const json::Value& value) {
  return read_value<std::optional<ProbeRoute>>(value);
}
json::Result<Tuning> tuning_from_value(const json::Value& value) {
  return read_value<Tuning>(value);
}

// Hashes the compact serialization, so whitespace in the text a value was parsed from does not
// affect the digest, while any change to the compact form changes it for every value concerned.
std::string snapshot_digest(const json::Value& value) {
  std::string text;
  // Only a starting capacity; longer text grows the string as usual.
  text.reserve(128);
  json::append_compact(text, value);
  return platform::sha256_hex(text);
}

}  // namespace tolvane::proxy
