/*
 * Table tests of the HTTP/1 rules that work on text and header maps alone, with no socket or event
 * loop. They cover splitting an upstream URL and a request target, finding a token in a list
 * header, writing header fields into a head, and refusing a request whose body length is
 * ambiguous. The tests share no state, and nearly every check carries its input as the label, so a
 * failure names its row.
 */
#include "../src/h1_rules.hpp"

#include <gtest/gtest.h>

#include "../src/h1_wire.hpp"

namespace tolvane::http::h1 {
namespace {

TEST(UpstreamTarget, AddressPortAndOriginForm) {
  struct Case {
    std::string target;
    std::string address;
    std::uint16_t port;
    std::string authority;
    std::string path;
  };
  // The address loses its IPv6 brackets while the authority keeps them, and a port left out
  // becomes 80 without being added to the authority. The path is made fit to send: "?only=query"
  // gains a leading slash, and "/#fragment" is cut to "/".
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a/b?c=d", "127.0.0.1", 8080, "127.0.0.1:8080", "/a/b?c=d"},
      {"http://10.0.0.2", "10.0.0.2", 80, "10.0.0.2", "/"},
      {"HTTP://10.0.0.2:81?only=query", "10.0.0.2", 81, "10.0.0.2:81", "/?only=query"},
      {"http://[::1]:9000/x", "::1", 9000, "[::1]:9000", "/x"},
      {"http://[fe80::1]/#fragment", "fe80::1", 80, "[fe80::1]", "/"},
      {"http://0.0.0.0:1/", "0.0.0.0", 1, "0.0.0.0:1", "/"},
      {"http://255.255.255.255/", "255.255.255.255", 80, "255.255.255.255", "/"},
      {"http://[::ffff:1.2.3.4]/", "::ffff:1.2.3.4", 80, "[::ffff:1.2.3.4]", "/"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_upstream_target(c.target);
    // An assertion, since the lines below dereference the result.
    ASSERT_TRUE(parsed) << c.target;
    EXPECT_EQ(parsed->address, c.address) << c.target;
    EXPECT_EQ(parsed->port, c.port) << c.target;
    EXPECT_EQ(parsed->authority, c.authority) << c.target;
    EXPECT_EQ(parsed->path_and_query, c.path) << c.target;
  }
  // The host must be a literal address, so even "localhost" is refused. Brackets belong to IPv6
  // alone, and port 0 or trailing bytes after the port fail the whole target.
  for (std::string bad :
       {"http://", "http://::1/", "http://[127.0.0.1]/", "http://1.2.3.4:0/", "http://1.2.3.4:80x/",
        "ftp://1.2.3.4/", "http://localhost/",
        // IPv4 text that inet_pton refuses: leading zeros, parts out of range or
        // missing, more than four parts, bytes after the address.
        "http://01.2.3.4/", "http://1.2.3.00/", "http://256.1.1.1/", "http://1.2.3.1000/", "http://1.2.3/",
        "http://1.2.3.4.5/", "http://1..3.4/", "http://.1.2.3.4/", "http://1.2.3.4./", "http://1.2.3.4x/"}) {
    EXPECT_FALSE(parse_upstream_target(bad)) << bad;
  }
}

TEST(ConnectionTokens, AnyElementOfAnyFieldOfTheNameWithoutCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool has_close;
  };
  // Elements are compared whole, after spaces and tabs around them are dropped: "\tClose\t"
  // matches, while "closed" and "enclose" do not. Empty elements are skipped, so ",,CLOSE" still
  // matches.
  const std::vector<Case> cases = {
      {{{"Connection", "close"}}, true},
      {{{"connection", " keep-alive ,\tClose\t"}}, true},
      {{{"connection", "keep-alive"}, {"x", "close"}, {"CONNECTION", ",,CLOSE"}}, true},
      {{{"connection", "closed, enclose, clo se"}}, false},
      {{{"connection", ""}}, false},
      {{{"x-connection", "close"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    for (const auto& [name, value] : c.fields)
      headers.append(name, value);
    // The row without fields has no last value to show, and `back()` on its empty vector would be
    // undefined.
    EXPECT_EQ(has_token(headers, "connection", "close"), c.has_close)
        << (c.fields.empty() ? "" : c.fields.back().second);
  }
}

// Head lines are copied into room made for them in one step: the bytes must be exact whatever the string
// held before, however many fields are kept, and with more fields than the small state table holds.
TEST(HeadFields, KeptFieldsGroupedByNameAfterWhatTheHeadHeld) {
  for (std::size_t extra : {0u, 3u, 70u}) {
    HeaderMap headers;
    headers.append("Set-Cookie", "a=1");
    headers.append("x-drop", "gone");
    headers.append("content-type", "text/plain");
    headers.append("set-cookie", "");
    // Built in the order of appending, since these names are all distinct. At i = 0 the value is
    // empty, and the line "x-0: " must still be written.
    std::string expected_tail;
    for (std::size_t i = 0; i < extra; ++i) {
      headers.append("x-" + std::to_string(i), std::string(i, 'v'));
      expected_tail += "x-" + std::to_string(i) + ": " + std::string(i, 'v') + "\r\n";
    }
    std::string out = "HTTP/1.1 200 OK\r\n";
    // The second set-cookie was appended after content-type, yet comes out directly after the
    // first, at that one's place. Its empty value does not drop it, and names come out in lower
    // case.
    append_fields(out, headers, [](const HeaderField& field) { return field.name != "x-drop"; });
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nset-cookie: \r\ncontent-type: text/plain\r\n" +
                       expected_tail)
        << extra;
  }
}

TEST(RequestFraming, RefusalsOfAmbiguousFraming) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::uint16_t> refused;
  };
  // Fields of one name count as one list, so order across them matters: gzip then chunked still
  // ends in chunked and gets 501 for the other coding, while chunked then gzip gets 400. A
  // repeated host is refused even when both values agree, but a missing one passes this check.
  const std::vector<Case> cases = {
      {{{"host", "a"}, {"content-length", "3"}}, std::nullopt},
      {{{"host", "a"}, {"transfer-encoding", "Chunked"}}, std::nullopt},
      {{{"transfer-encoding", " chunked , "}}, std::nullopt},
      {{{"host", "a"}, {"host", "a"}}, 400},
      {{{"content-length", "3"}, {"transfer-encoding", "chunked"}}, 400},
      {{{"transfer-encoding", "gzip"}}, 400},
      {{{"transfer-encoding", ""}}, 400},
      {{{"transfer-encoding", "chunked"}, {"transfer-encoding", "gzip"}}, 400},
      {{{"transfer-encoding", "chunked, chunked"}}, 400},
      {{{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}}, 501},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    std::string shown;
    for (const auto& [name, value] : c.fields) {
      headers.append(name, value);
      shown += name + ": " + value + "; ";
    }
    auto refusal = check_request_framing(headers);
    // An empty optional on both sides means the request was accepted.
    EXPECT_EQ(refusal ? std::optional<std::uint16_t>(refusal->status) : std::nullopt, c.refused) << shown;
  }
}

TEST(TargetParts, SchemeAuthorityPathAndQueryOfEveryTargetForm) {
  struct Case {
    std::string target;
    std::string scheme;
    std::string authority;
    std::string path;
    std::string path_and_query;
  };
  const std::vector<Case> cases = {
      {"/", "", "", "/", "/"},
      {"/a/b?x=1", "", "", "/a/b", "/a/b?x=1"},
      {"/readyz?full", "", "", "/readyz", "/readyz?full"},
      {"/p#frag", "", "", "/p", "/p#frag"},
      {"http://h.example/p?q", "http", "h.example", "/p", "/p?q"},
      {"HTTPS://h.example", "https", "h.example", "/", "/"},
      {"http://h.example:8080?q", "http", "h.example:8080", "/", "/?q"},
      {"h.example:443", "", "h.example:443", "", "/"},
      // No scheme before "://": read as the authority form, which no route's path matches.
      {"1x://h.example/p", "", "1x://h.example/p", "", "/"},
      {"*", "", "", "*", "*"},
  };
  for (const auto& c : cases) {
    const auto parts = target_parts(c.target);
    EXPECT_EQ(parts.scheme, c.scheme) << c.target;
    EXPECT_EQ(parts.authority, c.authority) << c.target;
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.path_and_query, c.path_and_query) << c.target;
  }
}

}  // namespace
}  // namespace tolvane::http::h1
