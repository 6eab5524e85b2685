#pragma once
// HTTP/1.1 on the wire, shared by the server and the client: a parser that hands fields straight to a
// HeaderMap and body bytes straight to the caller's buffer, reads that parse what is buffered before asking
// the stream for more, and heads written as one string. Beast's own message and serializer would keep a
// second copy of every field in its own containers and run each read and write through layers of composed
// operations; a proxy pays that on every request.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <tolvane/http/headers.hpp>
#include <tolvane/platform/random.hpp>

namespace tolvane::http::h1 {

// A parser of one message. The head lands in `method`/`target` or `status`, `version` and `headers`; body
// bytes are copied to the window set with `set_body_window` and parsing stops with need_buffer when it is
// full, as Beast's buffer_body does.
template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  using error_code = boost::system::error_code;

  std::string method;
  std::string target;
  unsigned status = 0;
  unsigned version = 11;
  HeaderMap headers;

  // Room for the fields of a typical head, so that reading one grows nothing.
  MessageParser() { headers.reserve(16); }

  // Where the next body bytes go; `body_room()` is what is left of the window.
  void set_body_window(char* data, std::size_t size) {
    body_data_ = data;
    body_room_ = size;
  }
  [[nodiscard]] std::size_t body_room() const { return body_room_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_text,
                       boost::beast::string_view target_text, int message_version, error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = static_cast<unsigned>(message_version);
  }
  void on_response_impl(int code, boost::beast::string_view, int message_version, error_code&) override {
    status = static_cast<unsigned>(code);
    version = static_cast<unsigned>(message_version);
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    // Values are kept without surrounding blanks, as the message containers keep them.
    std::string_view text(value.data(), value.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
      text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
      text.remove_suffix(1);
    // The parser took the name only as a token and the value only without CR, LF, NUL or other controls
    // but the tab (a folded line is joined with spaces); trimmed, the value may be sent as it is.
    headers.append_checked(std::string_view(name.data(), name.size()), text);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::beast::string_view body, error_code& ec) {
    if (body_data_ == nullptr) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    const std::size_t n = body.size() < body_room_ ? body.size() : body_room_;
    // A body read where it was received is moved forward over its own framing (or not at all): the
    // ranges may overlap.
    if (n != 0 && body_data_ != body.data()) std::memmove(body_data_, body.data(), n);
    body_data_ += n;
    body_room_ -= n;
    if (n != body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  char* body_data_ = nullptr;
  std::size_t body_room_ = 0;
};

// Takes the outcome of one read of `n` bytes into `buffer`: the code the read step ends with, or none when
// parsing goes on. An end of stream before any byte of the message is end_of_stream; inside one, the
// parser decides whether the message was whole.
template <bool isRequest>
std::optional<boost::system::error_code> take_read(boost::beast::flat_buffer& buffer,
                                                   boost::beast::http::basic_parser<isRequest>& parser,
                                                   boost::system::error_code rec, std::size_t n) {
  buffer.commit(n);
  if (rec == boost::asio::error::eof) {
    if (!parser.got_some()) return boost::beast::http::error::end_of_stream;
    boost::system::error_code eof_ec;
    parser.put_eof(eof_ec);
    return eof_ec;
  }
  if (rec) return rec;
  return std::nullopt;
}

// Gives `parser` what `buffer` holds and drops what it took: need_more when it wants bytes from the stream
// (an empty buffer included), else the parser's own outcome.
template <bool isRequest>
boost::system::error_code put_buffered(boost::beast::flat_buffer& buffer,
                                       boost::beast::http::basic_parser<isRequest>& parser) {
  boost::system::error_code ec = boost::beast::http::error::need_more;
  if (buffer.size() != 0) buffer.consume(parser.put(buffer.data(), ec));
  return ec;
}

// One step of reading a message: parses what `buffer` holds, and reads from the stream only when that
// gives the parser nothing to do. The outcomes are those of Beast's http::async_read_some: end_of_stream
// when the stream ended before any byte of the message, partial_message when it ended inside one.
//
// Body bytes never wait in `buffer`: what the parser leaves there is an unfinished line of the framing, a
// chunk-size line (with its extensions) or the trailer section. Beast bounds neither, so they are bounded
// here as the head is: `line_limit` bytes of them end the read with header_limit.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> read_some(
    Stream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::basic_parser<isRequest>& parser,
    std::size_t line_limit) {
  namespace bhttp = boost::beast::http;
  for (;;) {
    if (const auto ec = put_buffered(buffer, parser); ec != bhttp::error::need_more) co_return ec;
    if (buffer.size() >= line_limit) co_return bhttp::error::header_limit;
    const auto size = boost::beast::read_size(buffer, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(size),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (auto end = take_read(buffer, parser, rec, n)) co_return *end;
  }
}

// Reads until the parser holds a whole head (Beast's http::async_read_header): the steps of read_some in
// one coroutine, as every message begins here.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> read_header(
    Stream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::basic_parser<isRequest>& parser) {
  namespace bhttp = boost::beast::http;
  while (!parser.is_header_done()) {
    if (const auto ec = put_buffered(buffer, parser); ec != bhttp::error::need_more) {
      if (ec) co_return ec;
      continue;
    }
    const auto size = boost::beast::read_size(buffer, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(size),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    // An end of stream the parser accepts ends a whole message, head included.
    if (auto end = take_read(buffer, parser, rec, n)) co_return *end;
  }
  co_return boost::system::error_code{};
}

// How much one body read asks of the stream. A body piece is read into a frame of its own and parsed where
// it lies: a large read costs no copy, and only what the read brought is kept.
inline constexpr std::size_t kBodyReadSize = 64 * 1024;
// What is read into the connection's buffer to complete a chunk's framing split by a read.
inline constexpr std::size_t kFramingReadSize = 4096;

// Reads the next piece of a message body whose head has been parsed into `out`, at most `limit` bytes:
// empty at the end of the body. Bytes the buffer already holds are given first, in a frame no larger than
// they are; otherwise one read of up to `limit` bytes (less when the length says less is left) lands
// directly in `out` and is parsed in place, and whatever the parser leaves of it (a chunk's framing split
// by the read, bytes past the message) goes to the buffer. A frame keeps no more room than it holds, beyond
// a little: it may wait a long time in a queue, and what it holds is memory, not its payload. Framing
// that waits in the buffer is bounded as in read_some: `line_limit` bytes of it end the read with
// header_limit.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> read_body_piece(Stream& stream,
                                                                  boost::beast::flat_buffer& buffer,
                                                                  MessageParser<isRequest>& parser,
                                                                  std::size_t limit, std::size_t line_limit,
                                                                  std::string& out) {
  namespace bhttp = boost::beast::http;
  using boost::system::error_code;
  out.clear();
  // Several chunks of one read are taken in one parse.
  parser.eager(true);
  auto fit = [&](std::size_t got) {
    out.resize(got);
    if (out.capacity() - got > got / 8 + 64) out.shrink_to_fit();
  };
  for (;;) {
    if (parser.is_done()) co_return error_code{};
    std::size_t room = limit;
    if (auto remaining = parser.content_length_remaining(); remaining && *remaining < room)
      room = *remaining > 0 ? static_cast<std::size_t>(*remaining) : 1;
    if (buffer.size() != 0) {
      room = std::min(room, buffer.size());
      out.resize_and_overwrite(room, [](char*, std::size_t size) { return size; });
      parser.set_body_window(out.data(), room);
      auto ec = put_buffered(buffer, parser);
      const std::size_t got = room - parser.body_room();
      parser.set_body_window(nullptr, 0);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        out.clear();
        co_return ec;
      }
      if (got > 0) {
        fit(got);
        co_return error_code{};
      }
      out.clear();
      if (ec != bhttp::error::need_more) continue;
      // The buffer ends inside the framing: more of it is read behind what is there.
      if (buffer.size() >= line_limit) co_return bhttp::error::header_limit;
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(kFramingReadSize),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      if (auto end = take_read(buffer, parser, rec, n)) {
        if (*end) co_return *end;
      }
      continue;
    }
    out.resize_and_overwrite(room, [](char*, std::size_t size) { return size; });
    auto [rec, n] = co_await stream.async_read_some(boost::asio::buffer(out.data(), room),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (rec) {
      out.clear();
      if (rec != boost::asio::error::eof) co_return rec;
      // The end of the stream ends a body that runs to it; any other is cut short.
      error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec;
    }
    parser.set_body_window(out.data(), n);
    error_code ec;
    const std::size_t used = parser.put(boost::asio::const_buffer(out.data(), n), ec);
    const std::size_t got = n - parser.body_room();
    parser.set_body_window(nullptr, 0);
    // The body bytes were moved to the front, before `used`: what lies behind it is untouched.
    if (used < n)
      buffer.commit(boost::asio::buffer_copy(buffer.prepare(n - used),
                                             boost::asio::const_buffer(out.data() + used, n - used)));
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      out.clear();
      co_return ec;
    }
    if (got > 0) {
      fit(got);
      co_return error_code{};
    }
    out.clear();
  }
}

// Writes every byte of up to four buffers.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_all(
    Stream& stream, std::array<boost::asio::const_buffer, 4> buffers) {
  std::size_t first = 0;
  while (first < buffers.size()) {
    if (buffers[first].size() == 0) {
      ++first;
      continue;
    }
    std::array<boost::asio::const_buffer, 4> pending{};
    for (std::size_t i = first; i < buffers.size(); ++i)
      pending[i - first] = buffers[i];
    auto [ec, n] =
        co_await stream.async_write_some(pending, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    for (std::size_t i = first; i < buffers.size() && n > 0; ++i) {
      const auto step = n < buffers[i].size() ? n : buffers[i].size();
      buffers[i] += step;
      n -= step;
    }
  }
  co_return boost::system::error_code{};
}

// `buffers` without their first `n` bytes.
inline std::array<boost::asio::const_buffer, 4> drop_front(std::array<boost::asio::const_buffer, 4> buffers,
                                                           std::size_t n) {
  for (auto& buffer : buffers) {
    const auto step = n < buffer.size() ? n : buffer.size();
    buffer += step;
    n -= step;
  }
  return buffers;
}

// A hash of a header name keyed by a value chosen once per process, so that a client cannot know in
// advance which names share a slot of the table append_fields groups fields in.
inline std::uint64_t name_hash(std::string_view name) {
  static const std::uint64_t kKey = [] {
    std::uint64_t key = 0;
    // Without the host's random bytes the key still differs between runs, by where the program lies.
    if (!platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&key), sizeof key)))
      key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&key));
    return key ^ 0x9e3779b97f4a7c15ULL;
  }();
  std::uint64_t hash = kKey ^ (name.size() * 0xff51afd7ed558ccdULL);
  const char* p = name.data();
  std::size_t left = name.size();
  auto mix = [&](std::uint64_t word) {
    hash ^= word;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 29;
  };
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    mix(word);
  }
  if (left > 0) {
    // Byte by byte: a copy of a length only known here would be a library call for every name.
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < left; ++i)
      word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    mix(word);
  }
  hash ^= hash >> 32;
  hash *= kKey | 1;
  return hash ^ (hash >> 31);
}

// Appends "name: value\r\n" for each field `keep` accepts, fields of one name together under the first of
// them, as Beast's field containers order them (a header map's names are all lower case).
// `probe_budget` bounds the table probes of a head of many fields before it is grouped the other way; the
// default suits any head, and tests give 0 to take the other way.
template <class Keep>
void append_fields(std::string& out, const HeaderMap& headers, Keep&& keep,
                   std::optional<std::size_t> probe_budget = std::nullopt) {
  const std::size_t count = headers.size();
  auto field = [&](std::size_t i) -> const HeaderField& {
    return *(headers.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // 0: left out, 1: to write, 2: written. Each field is judged once, and the room for all that are kept
  // is made in one step: the lines are then copied in without a growth check each.
  std::array<char, 64> small{};
  std::string large;
  char* state = small.data();
  if (count > small.size()) {
    large.assign(count, '\0');
    state = large.data();
  }
  std::size_t room = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const HeaderField& f = field(i);
    state[i] = keep(f) ? 1 : 0;
    if (state[i] == 1) room += f.name.size() + f.value.size() + 4;  // ": " and CRLF
  }
  const std::size_t start = out.size();
  out.resize(start + room);
  char* p = out.data() + start;
  auto put = [&](const HeaderField& f) {
    std::memcpy(p, f.name.data(), f.name.size());
    p += f.name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, f.value.data(), f.value.size());
    p += f.value.size();
    *p++ = '\r';
    *p++ = '\n';
  };
  if (count <= small.size()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (state[i] != 1) continue;
      put(field(i));
      // Later fields of the same name follow it at once: a walk over the few fields of a usual head.
      for (std::size_t j = i + 1; j < count; ++j) {
        if (state[j] == 1 && field(i).name == field(j).name) {
          put(field(j));
          state[j] = 2;
        }
      }
    }
    return;
  }
  // Many fields (a client may send thousands within the head limit): each name is looked up once in an
  // open-addressed table of field indices, and the fields of one name are chained in order, so the work
  // grows with the number of fields, not its square. Flat arrays made once per head: a node-based map
  // would cost an allocation per name. The hash is keyed per process, and a head whose names still crowd
  // the table (probing beyond a fixed budget) is grouped through an ordered map instead, whose work no
  // choice of names can make worse than n log n.
  constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> next(count, kNone);  // field -> the next field of its name
  std::vector<std::uint32_t> firsts;              // the first field of each name, in order
  firsts.reserve(count);
  std::vector<std::uint32_t> last_of(count, kNone);  // first field of a name -> its latest so far
  auto chain = [&](std::uint32_t first, std::uint32_t index) {
    next[last_of[first]] = index;
    last_of[first] = index;
  };
  auto begin_name = [&](std::uint32_t index) {
    last_of[index] = index;
    firsts.push_back(index);
  };
  std::size_t slots = 1;
  while (slots < count * 2)
    slots <<= 1;
  std::vector<std::uint32_t> first_of(slots, kNone);  // slot -> the first field of a name
  std::size_t probes_left = probe_budget.value_or(count * 8);
  bool crowded = false;
  for (std::size_t i = 0; i < count && !crowded; ++i) {
    if (state[i] != 1) continue;
    const std::string_view name = field(i).name;
    std::size_t slot = static_cast<std::size_t>(name_hash(name)) & (slots - 1);
    if (probes_left == 0) crowded = true;
    while (!crowded && first_of[slot] != kNone && field(first_of[slot]).name != name) {
      if (--probes_left == 0) {
        crowded = true;
        break;
      }
      slot = (slot + 1) & (slots - 1);
    }
    if (crowded) break;
    const auto index = static_cast<std::uint32_t>(i);
    if (first_of[slot] == kNone) {
      first_of[slot] = index;
      begin_name(index);
    } else {
      chain(first_of[slot], index);
    }
  }
  if (crowded) {
    std::fill(next.begin(), next.end(), kNone);
    firsts.clear();
    std::map<std::string_view, std::uint32_t> first_named;
    for (std::size_t i = 0; i < count; ++i) {
      if (state[i] != 1) continue;
      const auto index = static_cast<std::uint32_t>(i);
      auto [at, added] = first_named.try_emplace(field(i).name, index);
      if (added) {
        begin_name(index);
      } else {
        chain(at->second, index);
      }
    }
  }
  for (std::uint32_t first : firsts)
    for (std::uint32_t i = first; i != kNone; i = next[i])
      put(field(i));
}

// Appends a decimal number.
inline void append_number(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// The head of one chunk of `size` bytes: lower-case hex and CRLF.
inline std::string_view chunk_header(std::array<char, 18>& room, std::size_t size) {
  char* end = std::to_chars(room.data(), room.data() + room.size() - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return std::string_view(room.data(), static_cast<std::size_t>(end - room.data()));
}

// Whether the first field `name` lists `token`, read as Beast reads the Connection field of a message.
[[nodiscard]] inline bool first_field_has_token(const HeaderMap& headers, std::string_view name,
                                                std::string_view token) {
  const std::string* value = headers.find(name);
  if (value == nullptr) return false;
  return boost::beast::http::token_list{boost::beast::string_view(value->data(), value->size())}.exists(
      boost::beast::string_view(token.data(), token.size()));
}

}  // namespace tolvane::http::h1
