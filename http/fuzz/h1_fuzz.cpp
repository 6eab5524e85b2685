// Every byte of an HTTP/1.1 message comes from a client or an upstream: heads, chunk-size lines with their
// extensions and trailer sections go through the wire parser and the framing rules as the server and the
// client use them. Nothing may crash them, the body never grows beyond what came in, and the fields of a
// head that was accepted write out as a head that is accepted again with the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include <tolvane/http/target.hpp>

#include "../src/h1_rules.hpp"
#include "../src/h1_wire.hpp"

namespace {

namespace bhttp = boost::beast::http;
namespace h1 = tolvane::http::h1;

// The limits of the server: the head, and framing waiting in the buffer.
constexpr std::size_t kHeadLimit = 64 * 1024;

// Appends up to `n` more input bytes to the buffer, as one read would.
void read_into(boost::beast::flat_buffer& buffer, std::string_view& input, std::size_t n) {
  n = std::min(n, input.size());
  auto room = buffer.prepare(n);
  std::memcpy(room.data(), input.data(), n);
  buffer.commit(n);
  input.remove_prefix(n);
}

template <bool isRequest>
void parse(std::string_view input, std::size_t read_size) {
  h1::MessageParser<isRequest> parser;
  parser.header_limit(kHeadLimit);
  parser.body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  const std::size_t total = input.size();

  // The head, read piece by piece.
  boost::system::error_code ec = bhttp::error::need_more;
  while (!parser.is_header_done()) {
    ec = h1::put_buffered(buffer, parser);
    if (ec && ec != bhttp::error::need_more) return;
    if (ec != bhttp::error::need_more) continue;
    if (input.empty()) return;
    read_into(buffer, input, read_size);
  }

  const auto& headers = parser.headers;
  (void)h1::check_request_framing(headers);
  (void)h1::has_token(headers, "connection", "close");
  (void)h1::first_field_has_token(headers, "connection", "keep-alive");
  if constexpr (isRequest) {
    (void)tolvane::http::target_parts(parser.target);
    (void)h1::parse_upstream_target(parser.target);
    (void)h1::method_expects_body(parser.method);

    // The fields as the client writes them upstream read back as a head with as many fields.
    std::string head = "GET / HTTP/1.1\r\n";
    h1::append_fields(head, headers, [](const tolvane::http::HeaderField&) { return true; });
    head += "\r\n";
    h1::MessageParser<true> again;
    again.header_limit(static_cast<std::uint32_t>(head.size() + 1));
    boost::system::error_code again_ec;
    again.put(boost::asio::buffer(head.data(), head.size()), again_ec);
    if (!again.is_header_done() || again.headers.size() != headers.size()) std::abort();
  }

  // The body into a small window, as read_body_piece takes it: chunk framing and trailers that wait in
  // the buffer are bounded as the head is.
  char window[97];
  std::size_t body = 0;
  parser.eager(true);
  while (!parser.is_done()) {
    if (buffer.size() == 0) {
      if (input.empty()) {
        boost::system::error_code eof;
        parser.put_eof(eof);
        return;
      }
      read_into(buffer, input, read_size);
    }
    parser.set_body_window(window, sizeof window);
    ec = h1::put_buffered(buffer, parser);
    body += sizeof window - parser.body_room();
    parser.set_body_window(nullptr, 0);
    if (body > total) std::abort();
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) {
      if (buffer.size() >= kHeadLimit || input.empty()) return;
      read_into(buffer, input, read_size);
      continue;
    }
    if (ec) return;
  }
}

}  // namespace

// The first byte chooses a request or a response and the size of each read; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + (data[0] & 0x7f);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 0x80) == 0) {
    parse<true>(stream, read_size);
  } else {
    parse<false>(stream, read_size);
  }
  return 0;
}
