/*
 * Draws the enrolment form and its key help. The form has two modes in one box: normally the join
 * token and DNS fields take input and the endpoints shrink to one summary line, while endpoint
 * mode opens a field for each of them. Focus, messages and submission state are read from
 * `EnrolForm` and nothing is written back, so a call reflects the form as it stands.
 */
#include <fmt/format.h>

#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/frame.hpp"
#include "tolvane/dashboard/primitives.hpp"

namespace tolvane::dashboard {

namespace {

using console::EnrolForm;
using console::EnrolMode;
using tui::Length;
using tui::Min;

// The join token is never drawn: one bullet per character, capped so that a huge paste costs nothing.
constexpr std::size_t kMaxBullets = 4096;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10: é is two
// bytes and counts once.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string_view without_https(std::string_view s) {
  while (s.starts_with("https://"))
    s.remove_prefix(8);
  return s;
}

}  // namespace

void draw_enrol_form(tui::Frame& frame, tui::Rect area, tui::Rect help, const EnrolForm& form) {
  const Palette& c = colours();
  const bool endpoints = form.mode.kind == EnrolMode::Kind::Endpoints;
  const std::uint16_t width = std::min<std::uint16_t>(76, area.width);
  const std::uint16_t height = std::min<std::uint16_t>(endpoints ? 21 : 16, area.height);
  // Centred across but set a third of the way down. A 76 by 16 box in a 100 by 40 area sits 12
  // columns in and 8 rows down.
  const tui::Rect box{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
                      static_cast<std::uint16_t>(area.y + (area.height - height) / 3), width, height};
  tui::Block block = panel("Enrol this appliance");
  frame.render(block, box);
  tui::Rect inner = block.inner(box.intersection(frame.area()));
  // Leaves two columns of padding on each side. The saturating helpers and the clamp to `right()`
  // keep a very narrow box from wrapping the unsigned arithmetic.
  const auto left = std::min<std::uint16_t>(tui::sat_add(inner.x, 2), inner.right());
  inner = tui::Rect{left, inner.y, tui::sat_sub(inner.width, 4), inner.height};

  // Endpoint mode needs six rows where the summary needs one; the box height grows by the same
  // five, from 16 to 21, so the message row at the end keeps its room.
  auto rows = split_area(
      inner, tui::Direction::Vertical,
      {Length(1), Length(1), Length(3), Length(1), Length(3), Length(endpoints ? 6 : 1), Length(1), Min(1)});

  tui::Paragraph title;
  title.text.lines.emplace_back("Paste the join token from ZOR", tui::Style{}.with_fg(c.text).with_bold());
  frame.render(title, rows[0]);

  const std::size_t n = char_count(form.join_token);
  std::string bullets;
  for (std::size_t i = 0; i < std::min(n, kMaxBullets); ++i)
    bullets += "•";
  const std::string token_hint = n > 0 ? fmt::format("{} characters", n) : "required";
  // Neither of these fields shows focus during submission or in endpoint mode, where `mode.index`
  // picks the focused field instead.
  const bool fields = !endpoints && !form.submitting;
  input_field(frame, rows[2], "Join token", bullets, token_hint, fields && !form.focus_dns);
  input_field(frame, rows[4], "DNS IP", form.dns_ip, "address clients use", fields && form.focus_dns);

  const bool zor_default = console::endpoint_is_default(form.zor_endpoint, console::builtin_zor_endpoint());
  const bool boot_default =
      console::endpoint_is_default(form.bootstrap_endpoint, console::builtin_bootstrap_endpoint());
  if (endpoints) {
    auto parts = split_area(rows[5], tui::Direction::Vertical, {Length(3), Length(3)});
    input_field(frame, parts[0], "ZOR", form.zor_endpoint, zor_default ? "default" : "custom",
                form.mode.index == 0);
    input_field(frame, parts[1], "Bootstrap (RUDUR)", form.bootstrap_endpoint,
                boot_default ? "default" : "custom", form.mode.index == 1);
  } else {
    std::vector<tui::Span> spans;
    spans.emplace_back("ZOR endpoints  ", tui::Style{}.with_fg(c.muted));
    spans.emplace_back(without_https(form.zor_endpoint));
    if (!zor_default) spans.emplace_back(" (custom)", tui::Style{}.with_fg(c.warning));
    spans.emplace_back(" · ", tui::Style{}.with_fg(c.muted));
    spans.emplace_back(without_https(form.bootstrap_endpoint));
    if (!boot_default) spans.emplace_back(" (custom)", tui::Style{}.with_fg(c.warning));
    tui::Paragraph p;
    p.text.lines.emplace_back(std::move(spans));
    frame.render(p, rows[5]);
  }

  std::optional<tui::Line> message;
  // The quit question outranks an ordinary message, since both share one row and the next key
  // answers the question.
  if (form.confirm_quit)
    message = tui::Line("Discard the join token and quit?  y quit · any other key continues",
                        tui::Style{}.with_fg(c.warning).with_bold());
  else if (form.message)
    message = tui::Line(*form.message,
                        tui::Style{}.with_fg(form.message_is_error ? c.error : c.accent).with_bold());
  if (message) {
    tui::Paragraph p;
    p.text.lines.push_back(std::move(*message));
    p.wrap = tui::Wrap{true};
    frame.render(p, rows[7]);
  }

  tui::Paragraph keys;
  keys.text.lines.emplace_back(std::vector<tui::Span>{
      tui::Span(" Enter ", tui::Style{}.with_fg(c.accent)),
      tui::Span(endpoints ? "done   Tab next endpoint   Ctrl-R reset to default   Ctrl-U clear   Esc back"
                          : "review/confirm   Tab field   Ctrl-E endpoints   Ctrl-U clear   Esc quit")});
  frame.render(keys, help);
}

}  // namespace tolvane::dashboard
