// The console's VT backend beside ncurses (terminfo xterm-direct, 24-bit colours), both drawing the same
// 200×60 cells to one pty in one run: a frame where every cell changes, and a frame where one line does.
// Counters: bytes written per frame. A thread drains the pty's other side so writes never wait.

#include <array>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ncurses.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "tolvane/tui/terminal.hpp"

namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 60;
constexpr int kChangingRow = 30;

// The theme's nine colours.
constexpr std::array<std::uint32_t, 9> kPalette = {0x281622, 0x4D2B41, 0xFFEFF8, 0xC4A5B8, 0xFF79C9,
                                                   0x83D6B5, 0xFFD080, 0xFF958D, 0x946481};

struct CellSpec {
  char ch;
  std::uint32_t fg, bg;
  bool bold;
};

// The cell at (x, y) of frame variant `k`: `full` changes every cell's colours between variants,
// otherwise only the changing row's text changes.
CellSpec cell_at(int x, int y, int k, bool full) {
  int shift = full ? k : 0;
  CellSpec c;
  c.fg = kPalette[static_cast<std::size_t>((x / 7 + y + shift) % 9)];
  c.bg = kPalette[static_cast<std::size_t>((x / 13 + y / 3 + 2 * shift) % 9)];
  c.bold = (x / 5 + y) % 4 == 0;
  static const std::string kWords =
      "Overview Containers Logs Metrics Routes Activity Maintenance Licences Network ";
  int offset = y * 7 + (full ? k * 3 : 0);
  if (y == kChangingRow) offset += k * 11;
  c.ch = kWords[static_cast<std::size_t>(x + offset) % kWords.size()];
  return c;
}

// The marker written after a run: an APC string, which neither program writes.
constexpr std::string_view kMarker = "\x1b_tolvane-bench\x1b\\";

struct Pty {
  int master = -1, slave = -1;
  std::thread drain;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t total = 0;      // bytes read, markers left out
  std::size_t markers = 0;    // markers seen
  std::size_t at_marker = 0;  // total when the last marker came

  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw, so the bytes arrive as both programs wrote them.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    winsize ws{kHeight, kWidth, 0, 0};
    ioctl(slave, TIOCSWINSZ, &ws);
    drain = std::thread([this] {
      std::string tail;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        tail.append(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mu);
        for (std::size_t at; (at = tail.find(kMarker)) != std::string::npos;) {
          total += at;
          at_marker = total;
          ++markers;
          tail.erase(0, at + kMarker.size());
          cv.notify_all();
        }
        // Keep what could be the start of a marker.
        std::size_t keep = std::min(tail.size(), kMarker.size() - 1);
        total += tail.size() - keep;
        tail.erase(0, tail.size() - keep);
      }
    });
  }
  ~Pty() {
    ::close(slave);
    drain.join();
    ::close(master);
  }

  // Bytes that came through before a marker written now.
  std::size_t mark() {
    std::unique_lock lock(mu);
    std::size_t want = markers + 1;
    lock.unlock();
    std::size_t off = 0;
    while (off < kMarker.size()) {
      ssize_t n = ::write(slave, kMarker.data() + off, kMarker.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    lock.lock();
    cv.wait(lock, [&] { return markers >= want; });
    return at_marker;
  }
};

Pty& pty() {
  static Pty p;
  return p;
}

void write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n <= 0) return;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

class PtyOutput final : public tolvane::tui::Output {
 public:
  std::expected<void, tolvane::tui::TuiError> write(std::string_view bytes) override {
    bytes_ += bytes.size();
    write_all(pty().slave, bytes.data(), bytes.size());
    return {};
  }
  std::expected<tolvane::tui::Size, tolvane::tui::TuiError> size() override {
    return tolvane::tui::Size{kWidth, kHeight};
  }
  std::size_t bytes_ = 0;
};

tolvane::tui::Color rgb(std::uint32_t c) {
  return tolvane::tui::Color::rgb(static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                                  static_cast<std::uint8_t>(c));
}

// The timed part of a run, after its first frame: frames alternating between the two variants (`k`) for
// as long as the benchmark runs. The bytes the pty saw for them, also counted per frame.
template <class Draw>
std::size_t time_frames(benchmark::State& state, int& k, Draw& draw) {
  const std::size_t before = pty().mark();
  std::size_t frames = 0;
  for (auto _ : state) {
    k ^= 1;
    draw();
    ++frames;
  }
  const std::size_t bytes = pty().mark() - before;
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
  return bytes;
}

void run_ours(benchmark::State& state, bool full) {
  PtyOutput out;
  auto term = tolvane::tui::Terminal::create(out);
  int k = 0;
  auto draw = [&] {
    (void)term->draw([&](tolvane::tui::Frame& f) {
      auto& buf = f.buffer();
      char s[2] = {0, 0};
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          auto c = cell_at(x, y, k, full);
          s[0] = c.ch;
          tolvane::tui::Style st{rgb(c.fg), rgb(c.bg), c.bold};
          buf.put(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), s, 1, st);
        }
    });
  };
  draw();
  out.bytes_ = 0;
  const std::size_t bytes = time_frames(state, k, draw);
  // The pty saw what the backend wrote.
  if (bytes != out.bytes_) state.SkipWithError("byte counts differ");
}

void run_ncurses(benchmark::State& state, bool full) {
  std::setlocale(LC_ALL, "C.UTF-8");
  FILE* out = fdopen(::dup(pty().slave), "w");
  FILE* in = fdopen(::dup(pty().slave), "r");
  ::setenv("COLUMNS", std::to_string(kWidth).c_str(), 1);
  ::setenv("LINES", std::to_string(kHeight).c_str(), 1);
  SCREEN* screen = newterm("xterm-direct", out, in);
  if (screen == nullptr) {
    state.SkipWithError("newterm(xterm-direct) failed: is ncurses-term installed?");
    return;
  }
  set_term(screen);
  start_color();
  int k = 0;
  auto draw = [&] {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        auto c = cell_at(x, y, k, full);
        int pair = alloc_pair(static_cast<int>(c.fg), static_cast<int>(c.bg));
        attr_set(c.bold ? A_BOLD : A_NORMAL, 0, &pair);
        mvaddch(y, x, static_cast<chtype>(c.ch));
      }
    refresh();
    fflush(out);
  };
  draw();
  time_frames(state, k, draw);
  endwin();
  delscreen(screen);
  fclose(out);
  fclose(in);
}

void BM_Tolvane_FullFrame(benchmark::State& s) {
  run_ours(s, true);
}
void BM_Ncurses_FullFrame(benchmark::State& s) {
  run_ncurses(s, true);
}
void BM_Tolvane_OneLine(benchmark::State& s) {
  run_ours(s, false);
}
void BM_Ncurses_OneLine(benchmark::State& s) {
  run_ncurses(s, false);
}

BENCHMARK(BM_Tolvane_FullFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ncurses_FullFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tolvane_OneLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ncurses_OneLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
