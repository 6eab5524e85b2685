/*
 * Renders the error page from a constant template and a theme, and builds the responses that carry
 * it or a plain message. Rendering gives an immutable string that responses share by reference
 * count, so serving a page needs no new rendering. Whether a client gets HTML is decided from its
 * method and Accept header by accepts_html; error_page_response takes that decision as a flag and
 * picks body and headers to match.
 */
#include "error_page.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include <tolvane/http/headers.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::proxy {

namespace {

// The page, 28 lines. Colours and the name are filled in once per worker.
constexpr std::string_view kTemplate =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Temporarily unavailable</title>\n"
    "<style>\n"
    "  :root { --background: {{background}}; --surface: {{surface}}; --text: {{text}}; --muted: {{muted}}; "
    "--accent: {{accent}}; --border: {{border}}; font-family: ui-sans-serif, system-ui, -apple-system, "
    "BlinkMacSystemFont, \"Segoe UI\", sans-serif; color: var(--text); background: var(--background); }\n"
    "  * { box-sizing: border-box; }\n"
    "  body { margin: 0; min-height: 100vh; min-height: 100svh; display: grid; place-items: center; padding: "
    "28px; }\n"
    "  main { width: 100%; max-width: 560px; }\n"
    "  .mark { display: grid; place-items: center; width: 52px; height: 52px; border: 1px solid "
    "var(--border); border-radius: 16px; color: var(--accent); background: var(--surface); font-size: 28px; "
    "margin-bottom: 32px; }\n"
    "  .eyebrow { font-size: 12px; font-weight: 650; letter-spacing: .16em; text-transform: uppercase; "
    "color: "
    "var(--muted); }\n"
    "  h1 { font-size: clamp(32px, 6vw, 46px); line-height: 1.12; letter-spacing: -.04em; font-weight: 600; "
    "margin: 16px 0 20px; }\n"
    "  p { font-size: 17px; line-height: 1.65; color: var(--muted); max-width: 440px; }\n"
    "  a { display: inline-block; margin: 16px 0 32px; padding: 12px 22px; border-radius: 9px; background: "
    "var(--accent); color: var(--background); text-decoration: none; font-weight: 600; }\n"
    "  a:hover { background: var(--accent); }\n"
    "  a:focus-visible { outline: 3px solid var(--accent); outline-offset: 4px; }\n"
    "  footer { padding-top: 22px; border-top: 1px solid var(--border); font-size: 13px; line-height: 1.6; "
    "color: var(--muted); }\n"
    "</style>\n"
    "<main>\n"
    "  <div class=\"mark\" aria-hidden=\"true\">\u21bb</div>\n"
    "  <div class=\"eyebrow\">{{app_name}} \u00b7 Temporarily unavailable</div>\n"
    "  <h1>A little pause.<br>Please try again shortly.</h1>\n"
    "  <p>We can\u2019t reach this application right now. Give it a moment, then try again.</p>\n"
    "  <a href=\"\">Try again</a>\n"
    "  <footer>If this continues, please contact your administrator.</footer>\n"
    "</main>\n"
    "</html>\n";

// Builds the result in a second string in one pass over the original, so inserted text is never
// searched again and a `to` that contains `from` can't loop. `from` must not be empty: the
// position would then stop advancing.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string escape_html(std::string_view text) {
  std::string out(text);
  // The ampersand goes first, since the later replacements insert ampersands of their own: "<"
  // becomes "&lt;", which a later ampersand pass would turn into "&amp;lt;".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "'", "&#39;");
  return out;
}

// Each role's entry in kRoleNames must equal a placeholder name in the template; a placeholder
// with no role here would reach the browser unfilled.
constexpr theme::Role kPageColours[] = {theme::Role::Background, theme::Role::Surface, theme::Role::Text,
                                        theme::Role::Muted,      theme::Role::Accent,  theme::Role::Border};

// A body that hands out the shared page without owning a copy of it between responses.
class SharedBody final : public http::Body {
 public:
  explicit SharedBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  // Hands out the whole page as one frame. Moving the pointer out marks the body as finished, so
  // the next call returns an empty optional, the end of the stream, while the local keeps the
  // string alive until the frame is built.
  boost::asio::awaitable<http::FrameResult> next_frame() override {
    if (!bytes_) co_return std::optional<http::Frame>{};
    auto bytes = std::move(bytes_);
    co_return std::optional<http::Frame>{http::Frame::of_data(*bytes)};
  }
  bool is_end_stream() const override { return !bytes_; }
  // Counts what is still to be sent: the full page size before the frame is taken, zero
  // afterwards.
  std::optional<std::uint64_t> exact_size() const override { return bytes_ ? bytes_->size() : 0; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// A decimal number, all of `text`, above zero.
bool positive_number(std::string_view text) {
  // from_chars rejects a leading plus, so one is dropped here; the next line then refuses a second
  // sign, as in "+-1".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must reach the end of the text: "0.5x" stops at the "x" and is refused, although 0.5
  // was read.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  return value > 0;
}

// Takes one element of an Accept list. For "text/html;level=1;q=0" the type matches, "level=1" is
// passed over, and "q=0" makes the answer false. Without a q parameter the type alone decides.
bool element_accepts_html(std::string_view element) {
  std::size_t semicolon = element.find(';');
  if (!platform::ascii_iequals(platform::trim_blanks(element.substr(0, semicolon)), "text/html"))
    return false;
  while (semicolon != std::string_view::npos) {
    element.remove_prefix(semicolon + 1);
    semicolon = element.find(';');
    const std::string_view parameter = platform::trim_blanks(element.substr(0, semicolon));
    if (parameter.starts_with("q=") && !positive_number(parameter.substr(2))) return false;
  }
  return true;
}

}  // namespace

std::string render_error_page_with(const theme::Theme& theme) {
  std::string page(kTemplate);
  for (const auto role : kPageColours) {
    const auto& c = theme.colour(role);
    const auto name = theme::kRoleNames[static_cast<std::size_t>(role)];
    // Doubled braces are fmt's escape for single ones, so the first format yields "{{accent}}" for
    // the name "accent". Two hex digits per channel keep the colour at six: 10, 0, 255 gives
    // "#0a00ff".
    replace_all(page, fmt::format("{{{{{}}}}}", name), fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b));
  }
  // Filled in last, so a name that itself contains "{{accent}}" is shown as written and not
  // replaced by a colour.
  replace_all(page, "{{app_name}}", escape_html(theme.app_name));
  return page;
}

std::shared_ptr<const std::string> render_error_page_from(const std::string& path) {
  auto loaded = theme::load_theme(path, true);
  if (!loaded) {
    fmt::print(stderr, "Cannot load proxy theme: {}; using default palette\n", loaded.error().display());
    std::fflush(stderr);
    // The failure ends here: callers get a usable page either way and can't tell from the result
    // which theme it has.
    return std::make_shared<const std::string>(render_error_page_with(theme::default_theme()));
  }
  return std::make_shared<const std::string>(render_error_page_with(*loaded));
}

std::shared_ptr<const std::string> render_error_page() {
  return render_error_page_from(theme::theme_path());
}

http::Response error_page_response(const std::shared_ptr<const std::string>& page, std::uint16_t status,
                                   std::string_view message, bool html, bool bodyless) {
  http::Response response;
  response.status = status;
  if (bodyless) {
    response.body = http::empty_body();
  } else if (html) {
    // The body takes its own reference to the page, which therefore outlives the caller's pointer
    // if need be. A null or empty page gives an empty body under the same status and headers.
    response.body = page && !page->empty() ? std::make_unique<SharedBody>(page) : http::empty_body();
  } else {
    response.body = http::full_body(std::string(message));
  }
  response.headers.insert("content-type", html ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
  response.headers.insert("cache-control", "no-store");
  // Sent with the plain text too, since the same URL can answer either way depending on Accept.
  response.headers.insert("vary", "Accept");
  if (html) {
    // The page's only resource is its inline style block, so styles are the one thing allowed; a
    // script or image added to the template would be blocked until this policy names it.
    response.headers.insert("content-security-policy",
                            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                            "frame-ancestors 'none'");
    response.headers.insert("x-content-type-options", "nosniff");
  }
  if (bodyless) {
    // A HEAD answer states the length a GET of the same page gets.
    const std::size_t length = html ? (page ? page->size() : 0) : message.size();
    // Stated by hand because the empty body can't supply it. A null page counts as 0, the size of
    // the empty body a GET would get.
    response.headers.insert("content-length", std::to_string(length));
  }
  return response;
}

http::Response plain_response(std::uint16_t status, std::string_view text) {
  http::Response response;
  response.status = status;
  response.body = http::full_body(std::string(text));
  return response;
}

bool accepts_html(const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  const std::string* accept = request.headers.find("accept");
  if (accept == nullptr || !http::is_visible_ascii_text(*accept)) return false;
  std::string_view rest = *accept;
  for (;;) {
    const std::size_t comma = rest.find(',');
    if (element_accepts_html(rest.substr(0, comma))) return true;
    // The last element has no comma after it, so the search ends here; an empty element, as after
    // a trailing comma, simply fails the type test.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace tolvane::proxy
