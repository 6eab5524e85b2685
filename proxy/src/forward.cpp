#include "forward.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <tolvane/proxy/host.hpp>

#include "client_body.hpp"
#include "error_page.hpp"
#include "relay.hpp"
#include "request_path.hpp"
#include "spool.hpp"

namespace tolvane::proxy {
namespace {

using namespace std::string_view_literals;

// Calls `each` for every ','-separated element of `list`, trimmed of blanks.
template <class F>
void for_each_token(std::string_view list, F&& each) {
  for (;;) {
    const auto comma = list.find(',');
    each(platform::trim_blanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// The host of a URI authority "host[:port]", or none when the text is not one. User information is not
// accepted: a Host header never carries any.
std::optional<std::string_view> authority_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    const auto port = rest.substr(1);
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    if (!port.empty()) {
      unsigned value = 0;
      std::from_chars(port.data(), port.data() + port.size(), value);
      if (value > 65535) return std::nullopt;
    }
  }
  for (char c : host)
    if (c == '@' || c == '/' || c == '?' || c == '#') return std::nullopt;
  if (host.empty()) return std::nullopt;
  return host;
}

// The decimal text of every octet, three bytes of room each: an address is written with one copy per octet.
struct OctetText {
  std::array<char, 3> digits;
  std::uint8_t size;
};

constexpr std::array<OctetText, 256> kOctetTexts = [] {
  std::array<OctetText, 256> texts{};
  for (unsigned value = 0; value < texts.size(); ++value) {
    OctetText& text = texts[value];
    if (value >= 100) text.digits[text.size++] = static_cast<char>('0' + value / 100);
    if (value >= 10) text.digits[text.size++] = static_cast<char>('0' + value / 10 % 10);
    text.digits[text.size++] = static_cast<char>('0' + value % 10);
  }
  return texts;
}();

// "a.b.c.d", or with `port` "a.b.c.d:port", written on the stack and appended at once: every proxied
// request names its peer and its upstream this way.
void append_v4(std::string& out, const std::array<std::uint8_t, 4>& octets,
               std::optional<std::uint16_t> port = std::nullopt) {
  std::array<char, 21> text;
  char* const end = text.data() + text.size();
  char* p = text.data();
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i != 0) *p++ = '.';
    const OctetText& octet = kOctetTexts[octets[i]];
    // Three bytes always fit: at most 4 * 3 + 3 of the 21 are taken by the address.
    std::memcpy(p, octet.digits.data(), octet.digits.size());
    p += octet.size;
  }
  if (port) {
    *p++ = ':';
    p = std::to_chars(p, end, *port).ptr;
  }
  out.append(text.data(), p);
}

// "a.b.c.d:port", or the bracketed IPv6 form.
std::string endpoint_text(const SocketAddress& address) {
  if (!address.is_v4()) return address.to_string();
  std::string out;
  append_v4(out, address.v4_octets(), address.port());
  return out;
}

// "http://" + an endpoint text + the path and query, when that is a valid request URI.
std::optional<std::string> uri_of(std::string_view endpoint, std::string_view path_and_query) {
  if (path_and_query.empty() || path_and_query.front() != '/') return std::nullopt;
  // A URI is visible ASCII: a byte above it (an unencoded UTF-8 target, say) makes the target invalid.
  for (char c : path_and_query) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return std::nullopt;
  }
  constexpr std::string_view kScheme = "http://";
  std::string uri;
  uri.reserve(kScheme.size() + endpoint.size() + path_and_query.size());
  uri += kScheme;
  uri += endpoint;
  uri += path_and_query;
  return uri;
}

// One of the names strip_hop_by_hop erases (`name` in lower case, as header names are stored).
bool is_hop_by_hop_name(std::string_view name) {
  switch (name.size()) {
    case 2:
      return name == "te"sv;
    case 7:
      return name == "upgrade"sv;
    case 10:
      return name == "connection"sv || name == "keep-alive"sv;
    case 16:
      return name == "proxy-connection"sv;
    case 17:
      return name == "transfer-encoding"sv;
    case 18:
      return name == "proxy-authenticate"sv;
    case 19:
      return name == "proxy-authorization"sv;
    default:
      return false;
  }
}

// One of the names set_forwarding_headers replaces (`name` in lower case).
bool is_forwarding_name(std::string_view name) {
  switch (name.size()) {
    case 9:
      return name == "forwarded"sv || name == "x-real-ip"sv;
    case 15:
      return name == "x-forwarded-for"sv;
    case 16:
      return name == "x-forwarded-host"sv || name == "x-forwarded-port"sv;
    case 17:
      return name == "x-forwarded-proto"sv;
    default:
      return false;
  }
}

bool is_control_byte(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

}  // namespace

namespace {

// The host named by a Host header or URI authority `text`, lower case and without trailing dots.
std::optional<std::string> host_named_by(std::string_view text) {
  auto name = authority_host(text);
  if (!name) return std::nullopt;
  std::string_view bare = *name;
  while (!bare.empty() && bare.back() == '.')
    bare.remove_suffix(1);
  if (!validate_host_pattern(bare) || is_wildcard_pattern(bare)) return std::nullopt;
  return ascii_lowercase(bare);
}

// The last Host header text looked at on this thread, and the host it names. A client sends the same
// header with every request of its connection, and a worker's connections mostly name a few hosts.
struct LastHost {
  bool valid = false;
  std::string text;
  std::optional<std::string> host;
};

}  // namespace

std::optional<std::string> request_host(const http::Request& request) {
  const std::string* header = request.headers.find("host");
  if (header != nullptr) {
    thread_local LastHost last;
    // Equal bytes were visible text before.
    if (last.valid && *header == last.text) return last.host;
    if (http::is_visible_ascii_text(*header)) {
      last.valid = false;
      last.host = host_named_by(*header);
      last.text = *header;
      last.valid = true;
      return last.host;
    }
  }
  if (request.authority.empty()) return std::nullopt;
  return host_named_by(request.authority);
}

bool route_matches(const HttpRoute& route, std::string_view host, std::string_view path, ListenerKind kind,
                   std::uint16_t listen_port, bool tls) {
  if (!host_matches(route.hostname, host)) return false;
  if (!path.starts_with(route.path_prefix)) return false;
  if (kind == ListenerKind::Tunnel) return true;
  if (listen_port == route.listen_port && tls == route.tls) return true;
  return !tls && route.redirect_port && *route.redirect_port == listen_port;
}

const HttpRoute* choose_route(const std::vector<HttpRoute>& routes, std::string_view host,
                              std::string_view path, ListenerKind kind, std::uint16_t listen_port, bool tls) {
  // Compared as (exact host, prefix length): a single summed score would let a wildcard route with a very
  // long prefix outrank an exact host.
  const HttpRoute* best = nullptr;
  std::pair<bool, std::size_t> best_score{};
  for (const auto& route : routes) {
    if (!route_matches(route, host, path, kind, listen_port, tls)) continue;
    const std::pair<bool, std::size_t> score{!is_wildcard_pattern(route.hostname), route.path_prefix.size()};
    if (best == nullptr || score >= best_score) {
      best = &route;
      best_score = score;
    }
  }
  return best;
}

std::string redirect_location(std::string_view host, std::uint16_t route_listen_port,
                              std::string_view path_and_query) {
  std::string location = "https://";
  location += host;
  if (route_listen_port != 443) fmt::format_to(std::back_inserter(location), ":{}", route_listen_port);
  location += path_and_query.empty() ? std::string_view("/") : path_and_query;
  return location;
}

void strip_hop_by_hop(http::HeaderMap& headers) {
  const std::initializer_list<std::string_view> hop_by_hop = {
      "connection", "proxy-connection",   "keep-alive",          "transfer-encoding",
      "upgrade",    "proxy-authenticate", "proxy-authorization", "te"};
  // The names Connection lists, beyond those removed anyway (most lists say only "keep-alive" or
  // "close"); copied, as erasing moves the values they were read from. Host is never among them: it names
  // the request's target, which no hop can take away, and the forwarding fields are made from it.
  std::vector<std::string> named;
  // Most requests carry none of the names: then nothing is erased.
  bool any_hop_by_hop = false;
  for (const auto& field : headers) {
    any_hop_by_hop = any_hop_by_hop || is_hop_by_hop_name(field.name);
    if (field.name != "connection"sv || !http::is_visible_ascii_text(field.value)) continue;
    for_each_token(field.value, [&](std::string_view token) {
      if (!http::is_valid_header_name(token)) return;
      for (std::string_view name : hop_by_hop)
        if (token.size() == name.size() && ascii_iequals(token, name)) return;
      if (token.size() == 4 && ascii_iequals(token, "host")) return;
      named.push_back(http::lower_header_name(token));
    });
  }
  if (!named.empty()) {
    // One walk over the fields, whatever the number of names: a client may list thousands.
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    headers.erase_if([&](const http::HeaderField& field) {
      return std::binary_search(named.begin(), named.end(), field.name);
    });
  }
  if (any_hop_by_hop) headers.erase_all(hop_by_hop);
}

std::optional<std::string> requested_upgrade(const http::HeaderMap& headers) {
  const std::string* upgrade = headers.find("upgrade");
  const std::string* connection = headers.find("connection");
  if (upgrade == nullptr || connection == nullptr || !http::is_visible_ascii_text(*connection))
    return std::nullopt;
  bool asked = false;
  for_each_token(*connection,
                 [&](std::string_view token) { asked = asked || ascii_iequals(token, "upgrade"); });
  if (!asked) return std::nullopt;
  return *upgrade;
}

void set_forwarding_headers(http::HeaderMap& headers, const SocketAddress& peer, bool tls,
                            std::uint16_t listen_port) {
  // Most requests carry none of the names: then nothing is erased.
  if (std::any_of(headers.begin(), headers.end(),
                  [](const http::HeaderField& field) { return is_forwarding_name(field.name); }))
    headers.erase_all({"forwarded", "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto",
                       "x-forwarded-port", "x-real-ip"});
  // The bare address: a zone index means nothing to the upstream.
  std::string address;
  if (peer.is_v4()) {
    append_v4(address, peer.v4_octets());
  } else {
    address = format_ipv6(peer.v6_bytes());
  }
  // The names were erased above: appending is inserting. With room for all of them made first, no append
  // moves the Host field read below. Names, addresses, scheme and port are texts of ours that may be sent
  // as they are: the fields go in marked as checked. The host is copied with the mark of its own field.
  headers.reserve(headers.size() + 5);
  headers.append_checked("x-forwarded-for", address);
  headers.append_checked("x-real-ip", address);
  headers.append_checked("x-forwarded-proto", tls ? "https" : "http");
  for (const auto& field : headers) {
    if (field.name != "host"sv) continue;
    if (field.checked) {
      headers.append_checked("x-forwarded-host", field.value);
    } else {
      headers.append("x-forwarded-host", field.value);
    }
    break;
  }
  std::array<char, 5> port;
  const char* port_end = std::to_chars(port.data(), port.data() + port.size(), listen_port).ptr;
  headers.append_checked("x-forwarded-port",
                         std::string_view(port.data(), static_cast<std::size_t>(port_end - port.data())));
}

void set_slot_header(http::HeaderMap& headers, std::string_view slot) {
  for (char c : slot) {
    if (is_control_byte(static_cast<unsigned char>(c))) {
      // Left out, and no upstream value stands in for it.
      headers.erase(kSlotHeader);
      return;
    }
  }
  headers.insert(kSlotHeader, slot);
}

std::optional<std::string> upstream_uri(const SocketAddress& address, std::string_view path_and_query) {
  return uri_of(endpoint_text(address), path_and_query);
}

GuardedBody::GuardedBody(UpstreamGuard guard, http::BodyPtr inner)
    : GuardedBody(std::make_shared<const UpstreamGuard>(std::move(guard)), std::move(inner)) {}

GuardedBody::GuardedBody(std::shared_ptr<const UpstreamGuard> use, http::BodyPtr inner)
    : use_(std::move(use)), inner_(inner ? std::move(inner) : http::empty_body()) {}

boost::asio::awaitable<http::FrameResult> GuardedBody::next_frame() {
  auto frame = co_await inner_->next_frame();
  if (!frame || !frame->has_value()) use_.reset();
  co_return frame;
}

bool GuardedBody::is_end_stream() const {
  return inner_->is_end_stream();
}

std::optional<std::uint64_t> GuardedBody::exact_size() const {
  return inner_->exact_size();
}

bool GuardedBody::is_buffered() const {
  return inner_->is_buffered();
}

namespace {

// The response body of one request, holding the request's activity until the server drops the body. The
// servers drop a body once it has been delivered: HTTP/1.1 after its last write, HTTP/2 once the stream's
// last frame has reached the socket. Reaching the body's end (or its failure) is not delivery: HTTP/2
// still holds up to a window of its data, or the reset that aborts it, for a client that may have stopped
// reading, and the write deadline must cover that too.
class ActivityBody final : public http::Body {
 public:
  ActivityBody(RequestActivity activity, http::BodyPtr inner)
      : activity_(std::move(activity)), inner_(inner ? std::move(inner) : http::empty_body()) {}
  boost::asio::awaitable<http::FrameResult> next_frame() override { return inner_->next_frame(); }
  bool is_end_stream() const override { return inner_->is_end_stream(); }
  std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }
  bool is_buffered() const override { return inner_->is_buffered(); }

 private:
  RequestActivity activity_;
  http::BodyPtr inner_;
};

// A proxied response's body: GuardedBody and ActivityBody in one layer. It keeps the upstream use until the
// body ends, fails or is dropped, and the request's activity (when counted) until the server drops it.
class ProxiedBody final : public http::Body {
 public:
  ProxiedBody(std::optional<RequestActivity> activity, Permit admitted,
              std::shared_ptr<const UpstreamGuard> use, http::BodyPtr inner)
      : activity_(std::move(activity)),
        admitted_(std::move(admitted)),
        use_(std::move(use)),
        inner_(std::move(inner)) {}

  boost::asio::awaitable<http::FrameResult> next_frame() override {
    auto frame = co_await inner_->next_frame();
    if (!frame || !frame->has_value()) use_.reset();
    co_return frame;
  }
  std::optional<http::FrameResult> ready_frame() override {
    auto frame = inner_->ready_frame();
    if (frame && (!*frame || !(*frame)->has_value())) use_.reset();
    return frame;
  }
  bool is_end_stream() const override { return inner_->is_end_stream(); }
  std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }
  bool is_buffered() const override { return inner_->is_buffered(); }
  void limit_next_frame(std::size_t bytes) override { inner_->limit_next_frame(bytes); }

 private:
  // Let go in reverse order when the body is dropped: the inner body, the use, the request's admission,
  // then the activity.
  std::optional<RequestActivity> activity_;
  Permit admitted_;
  std::shared_ptr<const UpstreamGuard> use_;
  http::BodyPtr inner_;
};

http::Response plain(std::uint16_t status, std::string_view text) {
  return plain_response(status, text);
}

struct Answer {
  const WorkerRuntime& runtime;
  bool html;
  bool bodyless;
  http::Response themed(std::uint16_t status, std::string_view text) const {
    return error_page_response(runtime.error_page(), status, text, html, bodyless);
  }
};

// The connection a request arrived on, for counting it as in progress there.
struct Watch {
  std::shared_ptr<ConnectionWatch> watch;
  std::optional<SteadyDuration> write_timeout;
};

// Runs `task` holding `admitted` until it ends.
boost::asio::awaitable<void> holding_admission(Permit admitted, boost::asio::awaitable<void> task) {
  [[maybe_unused]] const Permit kept = std::move(admitted);
  co_await std::move(task);
}

// Where a request goes, once its host, path and route have been checked: the upstream, the slot named to
// the client, and whether its body is collected before the upstream is asked.
struct Routed {
  const Endpoint* target = nullptr;
  std::string_view slot;
  bool buffered = false;
};

// The route of `request` (its target in `parts`) in `snapshot` for a listener of `kind`, or the answer it
// gets at once: 400 for a host or path that names nothing safely, 404 for no route, the redirect of a plain
// request to its TLS route.
std::expected<Routed, http::Response> route_request(const http::Request& request,
                                                    const http::TargetParts& parts, const Snapshot& snapshot,
                                                    ListenerKind kind, std::uint16_t listen_port, bool tls) {
  const auto host = request_host(request);
  if (!host) return std::unexpected(plain(400, messages::kInvalidHost));
  if (has_dot_segment(parts.path)) return std::unexpected(plain(400, messages::kInvalidPath));
  Routed routed;

  if (kind == ListenerKind::Probe) {
    if (parts.path != "/readyz"sv) return std::unexpected(plain(404, messages::kNotFound));
    if (!snapshot.probe) return std::unexpected(plain(503, messages::kNoReadyUpstream));
    routed.target = &snapshot.probe->target;
    routed.slot = snapshot.probe->slot;
    return routed;
  }
  const HttpRoute* route = choose_route(snapshot.http, *host, parts.path, kind, listen_port, tls);
  if (route == nullptr) return std::unexpected(plain(404, messages::kNotFound));
  if (kind == ListenerKind::Public && !tls && route->redirect_port == listen_port) {
    const std::string location = redirect_location(*host, route->listen_port, parts.path_and_query);
    if (!http::is_valid_header_value(location))
      return std::unexpected(plain(400, messages::kInvalidRedirect));
    http::Response redirect = plain(301, "");
    redirect.headers.insert("location", location);
    return std::unexpected(std::move(redirect));
  }
  routed.target = &route->target;
  routed.slot = route->slot;
  routed.buffered = snapshot.tuning.max_request_body_bytes != 0;
  return routed;
}

// The head fields that go upstream, taken from `request`: Host kept (or made from the target's authority),
// the hop-by-hop fields and any declared length dropped, the upgrade asked for again, and the forwarding
// fields set except through a tunnel.
http::HeaderMap upstream_headers(http::Request& request, const http::TargetParts& parts,
                                 const std::optional<std::string>& upgrade, ListenerKind kind,
                                 const SocketAddress& peer, bool tls, std::uint16_t listen_port) {
  http::HeaderMap headers = std::move(request.headers);
  const std::string& authority = !request.authority.empty() ? request.authority : parts.authority;
  if (!headers.contains("host") && !authority.empty() && http::is_valid_header_value(authority))
    headers.insert("host", authority);
  strip_hop_by_hop(headers);
  // The upstream request is framed from the body actually forwarded (its exact size, else chunked), never
  // from a length the client declared: a declared length that disagreed with the body would let one request
  // be read upstream as two.
  headers.erase("content-length");
  if (upgrade) {
    headers.insert("connection", "upgrade");
    headers.insert("upgrade", *upgrade);
  }
  if (kind != ListenerKind::Tunnel) set_forwarding_headers(headers, peer, tls, listen_port);
  return headers;
}

// The answer to a request whose body could not be collected before the upstream was asked.
http::Response collect_refusal(const CollectError& error, const Answer& answer) {
  switch (error.kind) {
    case CollectError::Kind::TooLarge:
      return plain(413, error.display());
    case CollectError::Kind::SpoolFull:
      return answer.themed(503, error.display());
    case CollectError::Kind::BodyFailed:
      break;
  }
  return plain(400, error.display());
}

// Whether a streamed body (`client_side` watches it) is short enough to be read whole before the upstream
// is asked: one of a declared length within kShortBodyBytes.
bool takes_short_body(const http::Body& body, const ClientBodyWatch* client_side) {
  const auto declared = body.exact_size();
  return client_side != nullptr && declared && *declared > 0 && *declared <= kShortBodyBytes;
}

// The answer to a short body that failed while it was read: the client's fault when it is one.
http::Response short_body_refusal(const ClientBodyWatch& client_side) {
  if (const auto fault = client_body_fault(client_side, false)) return plain(fault->status, fault->text);
  return plain(400, messages::kRequestBodyFailed);
}

// The answer when the upstream gave none: at the reply deadline (`timed_out`) 504, else 502, unless the
// client's body was the cause.
http::Response upstream_failure(const ClientBodyWatch* client_side, bool timed_out, const Answer& answer) {
  if (const auto fault = client_side ? client_body_fault(*client_side, timed_out) : std::nullopt)
    return plain(fault->status, fault->text);
  return timed_out ? answer.themed(504, messages::kUpstreamTimedOut)
                   : answer.themed(502, messages::kUpstreamUnavailable);
}

// The upstream's 101, as the client gets it: hop-by-hop fields dropped but the protocol it switched to, the
// slot named, no body (the relay carries the bytes).
void answer_upgrade(http::Response& response, std::string_view slot) {
  const std::string* answered = response.headers.find("upgrade");
  const std::optional<std::string> protocol = answered ? std::optional<std::string>(*answered) : std::nullopt;
  strip_hop_by_hop(response.headers);
  if (protocol) {
    response.headers.insert("upgrade", *protocol);
    response.headers.insert("connection", "upgrade");
  }
  set_slot_header(response.headers, slot);
  response.body = http::empty_body();
}

// One request, answered. With `watch`, the request counts as in progress on its connection from the start
// until the server drops the response body, and its write deadline is armed once the head is ready: one
// coroutine for all of it, as every proxied request passes here. What needs no waiting is done by the plain
// functions above, so this reads as the steps of a request.
boost::asio::awaitable<http::Response> proxy_request(http::Request request, SocketAddress peer,
                                                     std::shared_ptr<WorkerRuntime> runtime,
                                                     std::uint16_t listen_port, bool tls, ListenerKind kind,
                                                     std::optional<Watch> watch) {
  std::optional<RequestActivity> activity;
  if (watch) activity.emplace(begin_request(watch->watch));
  auto finish = [&](http::Response&& response) {
    if (activity) {
      arm_write_deadline(*activity, watch->write_timeout);
      response.body = std::make_unique<ActivityBody>(std::move(*activity), std::move(response.body));
    }
    return std::move(response);
  };
  using namespace boost::asio::experimental::awaitable_operators;
  const Answer answer{*runtime, kind != ListenerKind::Probe && accepts_html(request),
                      request.method == "HEAD"sv};
  const std::shared_ptr<const RouteTable> table = runtime->routes();
  const Snapshot& snapshot = table->snapshot();
  const Tuning& tuning = snapshot.tuning;

  const http::TargetParts parts = http::target_parts(request.target);
  auto routed = route_request(request, parts, snapshot, kind, listen_port, tls);
  if (!routed) co_return finish(std::move(routed.error()));
  const Endpoint* const target = routed->target;

  // Counted from here until the answer is delivered or dropped. The request this one counts as in progress
  // on its connection is itself; more are streams of the same HTTP/2 connection.
  std::optional<Permit> admitted = runtime->admit_request(watch && watch->watch->in_flight() > 1);
  if (!admitted) co_return finish(answer.themed(503, messages::kTooManyRequests));

  std::optional<UpstreamGuard> guard = runtime->acquire_upstream(target->incarnation);
  if (!guard) co_return finish(answer.themed(503, messages::kUpstreamDraining));

  const std::optional<std::string> upgrade = requested_upgrade(request.headers);
  http::PendingUpgradePtr client_upgrade = upgrade ? request.upgrade : nullptr;
  http::HeaderMap headers = upstream_headers(request, parts, upgrade, kind, peer, tls, listen_port);

  std::string endpoint = endpoint_text(target->address);
  auto uri = uri_of(endpoint, parts.path_and_query);
  if (!uri) co_return finish(plain(400, messages::kInvalidTarget));

  const TuningSecond& second = runtime->tuning_second();
  const auto read_deadline = second.deadline_after(effective_read_timeout(tuning, kind, listen_port),
                                                   std::chrono::steady_clock::now());
  http::BodyPtr body =
      with_deadline(request.body ? std::move(request.body) : http::empty_body(), read_deadline);
  // A short body of a declared length is read whole before the upstream is asked: a client that declares
  // one and never sends it then holds no upstream connection, only its own stream.
  if (routed->buffered) {
    auto collected = co_await collect_request_body(std::move(body), tuning, runtime->spool_permits());
    if (!collected) co_return finish(collect_refusal(collected.error(), answer));
    body = std::move(collected->body);
  }
  // A streamed body is read from the client during the exchange: a failure then may be the client's.
  const auto client_side = routed->buffered ? nullptr : std::make_shared<ClientBodyWatch>();
  if (client_side) body = watch_client_body(std::move(body), client_side);
  const auto reply_deadline = second.deadline_after(effective_write_timeout(tuning, kind, listen_port),
                                                    std::chrono::steady_clock::now());
  if (takes_short_body(*body, client_side.get())) {
    // Within the same deadlines as when it streams, and answered for the client as then.
    auto short_body = http::collect_body(*body, kShortBodyBytes);
    std::optional<std::expected<std::string, http::HttpError>> read;
    if (reply_deadline) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *reply_deadline);
      auto raced = co_await (std::move(short_body) ||
                             timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
      if (raced.index() == 0) read = std::move(std::get<0>(raced));
    } else {
      read = co_await std::move(short_body);
    }
    // At the reply deadline the body is still awaited from the client: nothing was asked upstream yet.
    if (!read) co_return finish(plain(408, messages::kRequestBodyTimedOut));
    if (!*read) co_return finish(short_body_refusal(*client_side));
    body = http::full_body(std::move(**read));
  }

  // One use for the whole exchange, shared by the request body on its way up and the answer on its way
  // back: a drain counts the request once for as long as either still runs.
  auto use = std::make_shared<const UpstreamGuard>(std::move(*guard));
  guard.reset();
  http::Request upstream_request{.method = std::move(request.method),
                                 .target = std::move(*uri),
                                 .scheme = "http",
                                 .authority = std::move(endpoint),
                                 .version = http::Version::Http11,
                                 .headers = std::move(headers),
                                 .body = std::make_unique<GuardedBody>(use, std::move(body))};
  const auto client = runtime->upstream_client(target->incarnation, tuning.connect_timeout_seconds);

  std::expected<http::Response, http::HttpError> sent = std::unexpected(http::HttpError::io(""));
  if (reply_deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *reply_deadline);
    auto raced = co_await (client->send(std::move(upstream_request)) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (raced.index() == 1) co_return finish(upstream_failure(client_side.get(), true, answer));
    sent = std::move(std::get<0>(raced));
  } else {
    sent = co_await client->send(std::move(upstream_request));
  }
  if (!sent) co_return finish(upstream_failure(client_side.get(), false, answer));
  http::Response response = std::move(*sent);

  if (response.status == 101 && upgrade && client_upgrade && response.upgrade) {
    // The relay holds the use from here on; the exchange's own copy goes with this frame.
    UpstreamGuard relayed = *use;
    // The relay holds the request's admission too: it keeps the upstream connection.
    runtime->tasks().spawn(
        co_await boost::asio::this_coro::executor,
        holding_admission(
            std::move(*admitted),
            relay_tcp(std::move(relayed), std::move(client_upgrade), std::move(response.upgrade),
                      RelayRetirement{runtime->retirement(),
                                      second.of<SteadyDuration>(kRetiringRelayGraceSeconds)})));
    answer_upgrade(response, routed->slot);
    co_return finish(std::move(response));
  }

  // A 101 the client did not ask for is passed on as an ordinary answer; the upstream connection it would
  // have handed over is dropped with the pending upgrade.
  response.upgrade.reset();
  strip_hop_by_hop(response.headers);
  set_slot_header(response.headers, routed->slot);
  // As finish() does, with the use kept in the same layer.
  if (activity) arm_write_deadline(*activity, watch->write_timeout);
  response.body = std::make_unique<ProxiedBody>(
      std::move(activity), std::move(*admitted), std::move(use),
      with_deadline(response.body ? std::move(response.body) : http::empty_body(), reply_deadline));
  co_return std::move(response);
}

}  // namespace

boost::asio::awaitable<http::Response> handle_proxy_request(http::Request request, SocketAddress peer,
                                                            std::shared_ptr<WorkerRuntime> runtime,
                                                            std::uint16_t listen_port, bool tls,
                                                            ListenerKind kind) {
  return proxy_request(std::move(request), peer, std::move(runtime), listen_port, tls, kind, std::nullopt);
}

http::Service proxy_service_fn(ConnectionContext context) {
  return [context = std::move(context)](http::Request&& request) {
    return proxy_request(std::move(request), context.peer, context.runtime, context.listen_port, context.tls,
                         context.kind, Watch{context.watch, context.write_timeout});
  };
}

http::Service proxy_service_for(const ConnectionContext& context) {
  return [context = &context](http::Request&& request) {
    return proxy_request(std::move(request), context->peer, context->runtime, context->listen_port,
                         context->tls, context->kind, Watch{context->watch, context->write_timeout});
  };
}

}  // namespace tolvane::proxy
