// The toolkit on a real terminal: tmux runs tolvane-tui-probe, sends it keys and pastes, resizes it, and
// checks the terminal's state after every way out.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <signal.h>

#include "tolvane/harness/harness.hpp"
#include "tolvane/harness/tmux.hpp"

namespace tolvane::tui::tmux_tests {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProbeSession {
 public:
  ProbeSession() {
    const auto d = tmux.dir().string();
    // The shell records the terminal's mode before and after the probe, and its exit status.
    tmux.start(100, 30,
               "stty -g >" + d + "/before; " + TOLVANE_TUI_PROBE_BIN + "; echo $? >" + d + "/rc; stty -g >" +
                   d + "/after; sleep 60");
    ready = tmux.wait_for_text("Wide:");
  }

  // The probe's process: the one child of the pane's shell.
  int probe_pid() {
    auto shell = tmux.display("#{pane_pid}");
    auto r = harness::run_program({"pgrep", "-P", shell});
    return std::atoi(r.out.c_str());
  }

  bool wait_exit() {
    return harness::wait_until(
        [&] { return !slurp(tmux.dir() / "rc").empty() && !slurp(tmux.dir() / "after").empty(); });
  }

  void expect_restored(const std::string& rc) {
    ASSERT_TRUE(wait_exit());
    EXPECT_EQ(slurp(tmux.dir() / "rc"), rc + "\n");
    EXPECT_EQ(slurp(tmux.dir() / "before"), slurp(tmux.dir() / "after")) << "stty -g differs after the probe";
    EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.display("#{cursor_flag}"), "1");
  }

  harness::Tmux tmux;
  bool ready = false;
};

TEST(TuiTmux, KeysArriveAsTheirEvents) {
  ProbeSession s;
  ASSERT_TRUE(s.ready) << s.tmux.capture();
  // One key per send, each awaited, so an Esc is not read together with the next key as Alt+key.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Home", "Key Home"},  {"M-q", "Key Alt+q"}, {"é", "Key é"},        {"BTab", "Key BackTab"},
      {"Escape", "Key Esc"}, {"Up", "Key Up"},     {"C-a", "Key Ctrl+a"}, {"BSpace", "Key Backspace"},
  };
  for (const auto& [key, line] : keys) {
    s.tmux.send_keys({key});
    EXPECT_TRUE(s.tmux.wait_for_text("│" + line + " ")) << key << "\n" << s.tmux.capture();
  }
  s.tmux.send_keys({"C-c"});
  s.expect_restored("0");
}

TEST(TuiTmux, ABracketedPasteIsOneEvent) {
  ProbeSession s;
  ASSERT_TRUE(s.ready);
  s.tmux.run({"set-buffer", "a\nb"});
  s.tmux.run({"paste-buffer", "-p"});
  // tmux turns the line feed into a carriage return, as a terminal does for a typed Enter.
  EXPECT_TRUE(s.tmux.wait_for_text("Paste 3 bytes: a\\rb")) << s.tmux.capture();
  EXPECT_EQ(s.tmux.capture().find("Key a"), std::string::npos);
  s.tmux.send_keys({"C-c"});
  s.expect_restored("0");
}

TEST(TuiTmux, ResizeRedrawsCleanlyAtTheNewSize) {
  ProbeSession s;
  ASSERT_TRUE(s.ready);
  s.tmux.run({"resize-window", "-x", "60", "-y", "20"});
  ASSERT_TRUE(s.tmux.wait_for_text("Resize 60x20")) << s.tmux.capture();
  ASSERT_TRUE(s.tmux.wait_for_text("60x20 ╮"));
  std::vector<std::string> rows;
  std::stringstream ss(s.tmux.capture());
  for (std::string line; std::getline(ss, line);)
    rows.push_back(line);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_TRUE(rows.front().starts_with("╭ probe ─")) << rows.front();
  EXPECT_TRUE(rows.front().ends_with("─ 60x20 ╮")) << rows.front();
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].starts_with("│") && rows[i].ends_with("│")) << "row " << i << ": " << rows[i];
  }
  EXPECT_TRUE(rows.back().starts_with("╰─") && rows.back().ends_with("─╯")) << rows.back();
  s.tmux.send_keys({"C-c"});
  s.expect_restored("0");
}

TEST(TuiTmux, DrawnControlTextsDoNotReachTheTerminal) {
  ProbeSession s;
  ASSERT_TRUE(s.ready);
  const std::string title = s.tmux.display("#{pane_title}");
  EXPECT_NE(title, "x");
  EXPECT_TRUE(s.tmux.wait_for_text("Text: \uFFFD]0;x\uFFFD end        after tab")) << s.tmux.capture();
  // The wide characters and the mark take their columns and shift nothing after them.
  EXPECT_TRUE(s.tmux.wait_for_text("│Wide: 漢字 e\xcc\x81 done ")) << s.tmux.capture();
  s.tmux.send_keys({"C-c"});
  s.expect_restored("0");
  EXPECT_EQ(s.tmux.display("#{pane_title}"), title);
}

TEST(TuiTmux, AnErrorRestoresTheTerminalAndReportsIt) {
  ProbeSession s;
  ASSERT_TRUE(s.ready);
  s.tmux.send_keys({"!"});
  s.expect_restored("1");
  EXPECT_TRUE(s.tmux.wait_for_text("Error: the probe was asked to fail")) << s.tmux.capture();
}

TEST(TuiTmux, SignalsFromOutsideRestoreThenEndTheProgram) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    ProbeSession s;
    ASSERT_TRUE(s.ready);
    int pid = s.probe_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    // Re-raised with the default action: the shell sees the signal's own status.
    s.expect_restored(std::to_string(128 + sig));
  }
}

TEST(TuiTmux, StandardInputNotATerminalIsAnErrorThatWritesNothing) {
  auto r = harness::run_program({TOLVANE_TUI_PROBE_BIN}, harness::RunOptions{.input = std::string("q")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: cannot enter raw mode: ")) << r.err;
}

}  // namespace
}  // namespace tolvane::tui::tmux_tests
