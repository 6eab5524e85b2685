/*
 * Checks the themed error page from theme to HTTP response. The first tests render HTML, from a
 * theme in memory, from a theme file and from the path found through PROGRAMDATA, and compare it
 * with a literal page or search it for the parts the theme changes. The later ones build responses
 * around a finished page, drain their bodies on a private event loop, and check which requests
 * accept HTML at all. The theme file test changes state of the whole process, its environment and
 * the capture of stderr, so its steps depend on their order.
 */
#include "error_page.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;

// The page of the built-in theme, byte for byte.
const std::string kDefaultPage = R"PAGE(<!doctype html>
<html lang="en">
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Temporarily unavailable</title>
<style>
  :root { --background: #281622; --surface: #4d2b41; --text: #ffeff8; --muted: #c4a5b8; --accent: #ff79c9; --border: #946481; font-family: ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; color: var(--text); background: var(--background); }
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; min-height: 100svh; display: grid; place-items: center; padding: 28px; }
  main { width: 100%; max-width: 560px; }
  .mark { display: grid; place-items: center; width: 52px; height: 52px; border: 1px solid var(--border); border-radius: 16px; color: var(--accent); background: var(--surface); font-size: 28px; margin-bottom: 32px; }
  .eyebrow { font-size: 12px; font-weight: 650; letter-spacing: .16em; text-transform: uppercase; color: var(--muted); }
  h1 { font-size: clamp(32px, 6vw, 46px); line-height: 1.12; letter-spacing: -.04em; font-weight: 600; margin: 16px 0 20px; }
  p { font-size: 17px; line-height: 1.65; color: var(--muted); max-width: 440px; }
  a { display: inline-block; margin: 16px 0 32px; padding: 12px 22px; border-radius: 9px; background: var(--accent); color: var(--background); text-decoration: none; font-weight: 600; }
  a:hover { background: var(--accent); }
  a:focus-visible { outline: 3px solid var(--accent); outline-offset: 4px; }
  footer { padding-top: 22px; border-top: 1px solid var(--border); font-size: 13px; line-height: 1.6; color: var(--muted); }
</style>
<main>
  <div class="mark" aria-hidden="true">↻</div>
  <div class="eyebrow">Merlow · Temporarily unavailable</div>
  <h1>A little pause.<br>Please try again shortly.</h1>
  <p>We can’t reach this application right now. Give it a moment, then try again.</p>
  <a href="">Try again</a>
  <footer>If this continues, please contact your administrator.</footer>
</main>
</html>
)PAGE";

// Drains a body synchronously by running one coroutine on an event loop of its own. Captures by
// reference hold because run() returns only after the coroutine has finished, while body and out
// are still alive.
std::string read_body(http::Body& body) {
  asio::io_context io;
  std::string out;
  // The lambda itself is passed, not the awaitable from calling it, so co_spawn keeps the closure
  // and its captures alive while the coroutine runs.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The limit of 1 << 20 is 1048576 bytes, far above the texts read here, so a failure means
        // the body broke and not that it was too long.
        auto all = co_await http::collect_body(body, 1 << 20);
        EXPECT_TRUE(all);
        // After an error out stays empty, so the caller's comparison with a non-empty text fails
        // as well.
        if (all) out = *all;
      },
      asio::detached);
  io.run();
  return out;
}

// Flattens the headers into a list that keeps order and duplicates, so comparing it also catches
// an extra, repeated or moved field.
std::vector<std::pair<std::string, std::string>> fields(const http::HeaderMap& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : headers)
    out.emplace_back(f.name, f.value);
  return out;
}

// A private directory for theme files, removed at the end.
class ThemeDir {
 public:
  ThemeDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal. Its result points into pattern, and path_ takes a copy before that string goes
    // away.
    std::string pattern = (std::filesystem::temp_directory_path() / "tv-theme.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ThemeDir() { std::filesystem::remove_all(path_); }
  // A name may contain a subdirectory, but it has to exist already, since ofstream creates no
  // directories. The temporary stream closes at the end of its statement, so the content is on
  // disk before the path is returned.
  std::string file(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string missing() const { return (path_ / "absent.json").string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(ErrorPage, DefaultThemeGivesTheExactPage) {
  const std::string page = render_error_page_with(theme::default_theme());
  EXPECT_EQ(page, kDefaultPage);
  // These two figures do not depend on kDefaultPage, so an edit made alike to the renderer and the
  // literal still fails here. The size counts UTF-8 bytes: the arrow and the curly apostrophe take
  // three each, the middle dot two.
  EXPECT_EQ(page.size(), 1999u);
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 28);
  EXPECT_NE(page.find("--background: #281622; --surface: #4d2b41; --text: #ffeff8; --muted: #c4a5b8; "
                      "--accent: #ff79c9; --border: #946481;"),
            std::string::npos);
}

// Escaping must happen exactly once: a typed "&lt;" has its ampersand escaped and becomes
// "&amp;lt;", which a browser shows as typed. Placeholders inside a name must not be expanded,
// whatever order the values are filled in.
TEST(ErrorPage, ThemeNameIsEscapedOnceAndColoursComeFirst) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"<b>&", "&lt;b&gt;&amp;"},
      {"Tom & \"Jerry's\"", "Tom &amp; &quot;Jerry&#39;s&quot;"},
      {"&lt;", "&amp;lt;"},
      {"{{background}} shop", "{{background}} shop"},  // a placeholder in the name stays as typed
      {"{{app_name}}", "{{app_name}}"},
  };
  for (const auto& c : cases) {
    theme::Theme t = theme::default_theme();
    t.app_name = c.name;
    // The first byte is below 0x10 on purpose: it must be printed as "0a", since dropping the zero
    // would give the five-digit "#abcff".
    t.palette[static_cast<std::size_t>(theme::Role::Accent)] = {0x0a, 0xbc, 0xff};
    const std::string page = render_error_page_with(t);
    EXPECT_NE(page.find("<div class=\"eyebrow\">" + c.shown + " \u00b7 Temporarily unavailable</div>"),
              std::string::npos)
        << c.name;
    EXPECT_NE(page.find("--accent: #0abcff;"), std::string::npos) << c.name;
  }
}

TEST(ErrorPage, ThemeFileLoading) {
  ThemeDir dir;
  ::testing::internal::CaptureStderr();
  // Only one stderr capture can be active at a time, so each is read back before the next one
  // starts.
  auto missing = render_error_page_from(dir.missing());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // missing: silent
  EXPECT_EQ(*missing, kDefaultPage);

  ::testing::internal::CaptureStderr();
  auto invalid = render_error_page_from(dir.file("bad.json", "{not json"));
  // The reason in the middle of the message is left open. The start, the end and the single
  // newline are fixed, so a reason that spans lines would fail.
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*invalid, kDefaultPage);
  EXPECT_TRUE(line.starts_with("Cannot load proxy theme: ")) << line;
  EXPECT_TRUE(line.ends_with("; using default palette\n")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

  ::testing::internal::CaptureStderr();
  // The palette names one role only. A partial palette has to load without a message and still
  // take effect.
  auto themed = render_error_page_from(
      dir.file("good.json", R"({"version":1,"app_name":"Shop","palette":{"background":"#000000"}})"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(themed->find("--background: #000000;"), std::string::npos);
  EXPECT_NE(themed->find(">Shop \u00b7 "), std::string::npos);

  // The worker's own path: theme.json in TolvaneAgent under PROGRAMDATA.
  std::filesystem::create_directories(dir.path() / "TolvaneAgent");
  // The directory has to be made first, because file() does not create it. The name differs from
  // the "Shop" theme, so the check below proves which file was read.
  dir.file("TolvaneAgent/theme.json", R"({"version":1,"app_name":"Agent shop","palette":{}})");
  ::setenv("PROGRAMDATA", dir.path().c_str(), 1);
  // The variable belongs to the whole process, so it is set just before this call and removed
  // right after it, before the result is checked.
  auto from_env = render_error_page();
  ::unsetenv("PROGRAMDATA");
  EXPECT_NE(from_env->find(">Agent shop \u00b7 "), std::string::npos);
}

// Compared in this order. There is no content-length here; the HEAD cases append it.
const std::vector<std::pair<std::string, std::string>> kHtmlHeaders = {
    {"content-type", "text/html; charset=utf-8"},
    {"cache-control", "no-store"},
    {"vary", "Accept"},
    {"content-security-policy",
     "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'"},
    {"x-content-type-options", "nosniff"},
};
// Plain text goes without the content security policy and nosniff, but keeps "vary", as the same
// URL can answer with either form.
const std::vector<std::pair<std::string, std::string>> kTextHeaders = {
    {"content-type", "text/plain; charset=utf-8"},
    {"cache-control", "no-store"},
    {"vary", "Accept"},
};

// The first flag picks the HTML page over the short text, the second asks for the answer to a HEAD
// request. The page is passed as a shared pointer, so many responses can use one rendered string.
TEST(ErrorPage, ThemedResponses) {
  auto page = std::make_shared<const std::string>(kDefaultPage);

  auto html = error_page_response(page, 502, "upstream unavailable", true, false);
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(fields(html.headers), kHtmlHeaders);
  // The size is asked before read_body drains the body.
  EXPECT_EQ(html.body->exact_size(), kDefaultPage.size());
  EXPECT_EQ(read_body(*html.body), kDefaultPage);
  EXPECT_EQ(*page, kDefaultPage);  // shared, not consumed

  auto text = error_page_response(page, 503, "upstream draining", false, false);
  EXPECT_EQ(text.status, 503);
  EXPECT_EQ(fields(text.headers), kTextHeaders);
  EXPECT_EQ(read_body(*text.body), "upstream draining");

  // A HEAD answer has no body, but states the length a GET of the same page gets.
  auto with_length = [](auto headers, std::size_t length) {
    headers.emplace_back("content-length", std::to_string(length));
    return headers;
  };
  auto head = error_page_response(page, 504, "upstream timed out", true, true);
  EXPECT_EQ(head.status, 504);
  // The stated length is that of the page, while the body itself must report zero bytes and be at
  // its end.
  EXPECT_EQ(fields(head.headers), with_length(kHtmlHeaders, kDefaultPage.size()));
  EXPECT_TRUE(head.body->is_end_stream());
  EXPECT_EQ(head.body->exact_size(), 0u);

  auto head_text = error_page_response(page, 504, "upstream timed out", false, true);
  // Here the length is that of the short text, 18 bytes, and not of the page passed along with it.
  EXPECT_EQ(fields(head_text.headers),
            with_length(kTextHeaders, std::string_view("upstream timed out").size()));
  EXPECT_TRUE(head_text.body->is_end_stream());
}

TEST(ErrorPage, PlainResponsesCarryNoHeaders) {
  auto not_found = plain_response(404, "no route");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_TRUE(not_found.headers.empty());
  EXPECT_EQ(read_body(*not_found.body), "no route");

  // An empty text must give a body that is at its end before anything reads it.
  auto redirect = plain_response(301, "");
  EXPECT_TRUE(redirect.headers.empty());
  EXPECT_TRUE(redirect.body->is_end_stream());
  EXPECT_EQ(redirect.body->exact_size(), 0u);
}

// The method must be exactly GET or HEAD, and one list item must name text/html, in any case of
// letters, with no weight or one above zero. Wildcards do not count. In "text/html;q=abc,
// text/html" the first item fails on its weight and the second, having none, is enough. A control
// or non-ASCII byte spoils the whole value, even with a good item after it.
TEST(ErrorPage, AcceptsHtml) {
  struct Case {
    const char* method;
    std::optional<std::string> accept;
    bool expected;
  };
  const Case cases[] = {
      {"GET", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"HEAD", "text/html", true},
      {"GET", "text/html;q=0", false},
      {"GET", "text/html;q=0.0", false},
      {"GET", "text/html;q=-1", false},
      {"GET", "TEXT/HTML", true},
      {"GET", "  text/html  ; level=1 ; q=0.5", true},
      {"GET", "text/html;q=abc, text/html", true},
      {"GET", "text/html;q=abc", false},
      {"GET", "text/html;Q=0", true},    // only a lower-case q is the weight
      {"GET", "text/html; q =0", true},  // not exactly "q=": ignored
      {"GET", "text/html;q=0.001", true},
      {"GET", "text/html;q=1e-3", true},
      {"GET", "text/html;q=", false},
      {"GET", "text/html;q=0.5x", false},
      {"GET", "application/json, text/html;q=0.1", true},
      {"GET", "*/*", false},
      {"GET", "text/*", false},
      {"GET", "text/htmlx", false},
      {"GET", "", false},
      {"GET", "text/html\x01", false},  // not text
      {"GET", "text/\xc3\xa9html, text/html", false},
      {"GET", "\ttext/html\t", true},
      {"GET", std::nullopt, false},
      {"POST", "text/html", false},
      {"get", "text/html", false},
      {"PUT", "text/html", false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    // An absent header and an empty one are separate cases: nullopt appends nothing, while ""
    // appends a field without content.
    if (c.accept) request.headers.append("accept", *c.accept);
    EXPECT_EQ(accepts_html(request), c.expected) << c.method << " " << c.accept.value_or("(none)");
  }
  // Only the first Accept value counts.
  http::Request two;
  two.method = "GET";
  // The second value alone would be accepted, so a false result shows that it was not looked at.
  two.headers.append("accept", "application/json");
  two.headers.append("accept", "text/html");
  EXPECT_FALSE(accepts_html(two));
}

}  // namespace
}  // namespace tolvane::proxy
