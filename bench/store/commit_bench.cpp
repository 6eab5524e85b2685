// Commit latency of the state store with N processes (2, 8) admitting and finishing operations on one
// database file, beside N sqlite3 programs running the same transactions with the same settings on a
// file of their own, in the same run. Every admission and every finish is one write transaction
// ("BEGIN IMMEDIATE" … "COMMIT", synchronous=FULL), timed from its start until it has committed.
//
// At full speed with 8 writers a waiting connection can lose the race for the lock for longer than the
// 5 s busy timeout (SQLite's busy handler sleeps and polls; it does not queue). Such transactions fail
// with "database is locked"; they are counted as failed, not timed.
//
// TOLVANE_BENCH_STORE_OPS sets the operations per process (default 150); TOLVANE_BENCH_DIR the
// directory of the database files (default: the temporary directory), as fsync cost is the disk's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/store/queue.hpp>
#include <tolvane/store/store.hpp>

// Each benchmark runs one round per process count in a fresh directory, with the schema created by
// open_store before any writer starts. The store side forks children that time their own
// transactions and send the samples back over pipes. The sqlite3 side spawns programs and times
// them from one thread each. Both give a Round, which report reduces to percentiles and a rate and
// files in results, and main prints the two sides together once the benchmarks have run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace store = tolvane::store;
using Clock = std::chrono::steady_clock;

// A set variable always yields at least 1: atoi gives 0 for text without a leading number, so
// "abc", "" and "-5" all become 1, while "20" stays 20.
int ops_per_process() {
  const char* value = std::getenv("TOLVANE_BENCH_STORE_OPS");
  return value != nullptr ? std::max(1, std::atoi(value)) : 150;
}

// A fresh directory for one round's database, removed afterwards.
class RoundDir {
 public:
  RoundDir() {
    const char* base = std::getenv("TOLVANE_BENCH_DIR");
    std::string pattern =
        (base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "tv-store-bench.XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a mutable string, and that string
    // afterwards holds the real directory name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~RoundDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Round {
  std::vector<double> latencies_us;  // one per write transaction
  double seconds = 0;
  // Counted in transactions, not operations: a store admission that fails adds one, and its finish
  // is never attempted.
  int errors = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Deterministic, so both sides write the same bytes for the same operation and process number.
// Values wrap at 256: seed 1 gives 31, 48, 65 and so on.
store::Bytes pattern_bytes(std::size_t size, int seed) {
  store::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(seed * 31 + i * 17);
  return out;
}

// Two digits per byte, because SQLite rejects an X'..' literal with an odd number of digits; byte
// 10 must come out as 0A.
std::string hex(const store::Bytes& data) {
  std::string out;
  for (auto b : data)
    out += fmt::format("{:02X}", b);
  return out;
}

// ---- the store, one forked process per writer ----

void store_writer(const fs::path& database, int process, int ops, int go_fd, int out_fd) {
  auto opened = store::open_store(database, store::kDefaultCapacity);
  // No byte is ever sent. The read blocks until the parent closes its write end, then returns 0 in
  // all the children together.
  char start = 0;
  (void)::read(go_fd, &start, 1);  // released all at once
  std::vector<double> latencies;
  double errors = 0;
  // Each operation stands for two transactions, so a store that cannot be opened counts both for
  // every operation, and the loop below is skipped.
  if (!opened) errors = ops * 2;
  for (int i = 0; opened && i < ops; ++i) {
    const auto id = fmt::format("p{}-{}", process, i);
    store::AdmissionRequest request{"bench", id, "c" + id, pattern_bytes(32, i), pattern_bytes(64, process)};
    const auto t0 = Clock::now();
    auto admission = store::accept_operation(*opened, request);
    const auto t1 = Clock::now();
    // Without an admission there is no operation to finish, so this round of the loop adds one
    // error and no latencies.
    if (!admission) {
      ++errors;
      continue;
    }
    auto finished = store::finish_operation(*opened, admission->operation, true, store::bytes_of("{}"));
    const auto t2 = Clock::now();
    if (!finished) ++errors;
    latencies.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    latencies.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  latencies.push_back(errors);  // the last value is the error count
  // The doubles travel as raw memory, which works because the reader is the same program on the
  // same machine.
  const auto* data = reinterpret_cast<const char*>(latencies.data());
  std::size_t left = latencies.size() * sizeof(double);
  while (left > 0) {
    const ssize_t n = ::write(out_fd, data, left);
    // A nonzero exit tells the parent that the record is incomplete, and it then discards whatever
    // arrived.
    if (n <= 0) ::_exit(1);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

Round run_store_round(int processes, int ops) {
  RoundDir dir;
  const auto database = dir.path() / "state.db";
  { auto created = store::open_store(database, store::kDefaultCapacity); }
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::pair<pid_t, int>> children;
  for (int k = 0; k < processes; ++k) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    // The child must close its own copy of go[1]; while it held one, its read in store_writer
    // would never reach end of file.
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      store_writer(database, k, ops, go[0], out[1]);
    }
    ::close(out[1]);
    // The parent has closed out[1] before the next fork, so this child holds the only write end
    // and its exit ends the read loop below.
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let every writer open its handle
  const auto start = Clock::now();
  ::close(go[1]);
  Round round;
  // Children are drained one after another. A later one may block on a full pipe meanwhile, but it
  // writes only after its last transaction, so its latencies are not affected.
  for (auto [pid, fd] : children) {
    std::vector<double> values;
    double value = 0;
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (std::size_t at = 0; at + sizeof value <= buffer.size(); at += sizeof value) {
      std::memcpy(&value, buffer.data() + at, sizeof value);
      values.push_back(value);
    }
    // A child that crashed or stopped early has all its transactions counted as failed, since its
    // samples cannot be told from a partial record.
    if (values.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      round.errors += ops * 2;
      continue;
    }
    // The trailing count must be removed before the insert, or it would be taken for a latency.
    round.errors += static_cast<int>(values.back());
    values.pop_back();
    round.latencies_us.insert(round.latencies_us.end(), values.begin(), values.end());
  }
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return round;
}

// ---- the sqlite3 program, one per writer, driven over its standard streams ----

// The statements of the store's admission and finish, as literal SQL.
constexpr const char* kCliSettings =
    "PRAGMA busy_timeout=5000;\nPRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\nPRAGMA foreign_keys=ON;\n"
    "SELECT 'ready';\n";

std::string cli_admission(const std::string& id, const store::Bytes& identity,
                          const store::Bytes& descriptor) {
  // The responses row takes its key from last_insert_rowid(), so no other insert may come between
  // it and the operations insert. The "done" row is selected after COMMIT, so seeing it means the
  // statements before it have been run.
  return fmt::format(
      "BEGIN IMMEDIATE;\n"
      "SELECT id,identity,descriptor FROM operations WHERE appliance='bench' AND command='{0}';\n"
      "SELECT COUNT(*) FROM operations WHERE phase NOT IN ('completed','failed');\n"
      "INSERT INTO operations(appliance,command,identity,descriptor,phase,journal) "
      "VALUES('bench','{0}',X'{1}',X'{2}','accepted',X'');\n"
      "SELECT operation FROM responses WHERE appliance='bench' AND correlation='c{0}';\n"
      "INSERT INTO responses(operation,appliance,correlation) VALUES(last_insert_rowid(),'bench','c{0}') "
      "ON CONFLICT(appliance,correlation) DO UPDATE SET acknowledged=0;\n"
      "COMMIT;\n"
      "SELECT 'done', (SELECT id FROM operations WHERE appliance='bench' AND command='{0}');\n",
      id, hex(identity), hex(descriptor));
}

std::string cli_finish(const std::string& operation) {
  return fmt::format(
      "BEGIN IMMEDIATE;\n"
      "SELECT appliance FROM operations WHERE id={0} AND phase NOT IN ('completed','failed');\n"
      "UPDATE operations SET phase='completed',journal=X'7B7D' WHERE id={0};\n"
      "INSERT INTO events(appliance,payload) SELECT 'bench',X'7B7D' "
      "WHERE NOT EXISTS (SELECT 1 FROM local_commands WHERE operation={0});\n"
      "COMMIT;\n"
      "SELECT 'done', {0};\n",
      operation);
}

// Owns one sqlite3 process and the parent's ends of its two pipes. Calls to run must not overlap,
// as each consumes output up to its own marker line.
class CliWriter {
 public:
  CliWriter(const fs::path& database, const fs::path& errors) {
    int in[2], out[2];
    // Close-on-exec keeps programs spawned later from inheriting these ends. If a sibling held
    // this program's input open, closing in_ would not end it.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // All writers of a round share this file, and O_APPEND keeps their messages from overwriting
    // each other.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string program = "sqlite3", path = database.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    if (::posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start sqlite3");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Closing in_ comes first: sqlite3 exits at the end of its input, and waitpid would otherwise
  // wait forever.
  ~CliWriter() {
    ::close(in_);
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  CliWriter(const CliWriter&) = delete;
  CliWriter& operator=(const CliWriter&) = delete;

  // Sends `sql` and returns the value after "done|" (or "ready") once the program has run all of it.
  std::string run(const std::string& sql) {
    // The whole text is written before any output is read, so a batch must not print more than the
    // pipe can hold.
    for (std::size_t at = 0; at < sql.size();) {
      const ssize_t n = ::write(in_, sql.data() + at, sql.size() - at);
      if (n <= 0) throw std::runtime_error("sqlite3 went away");
      at += static_cast<std::size_t>(n);
    }
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (line == "ready") return line;
        if (line.starts_with("done|")) return line.substr(5);
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("sqlite3 went away");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  // Output already read beyond the last returned line, kept for the next call.
  std::string buffer_;
};

Round run_cli_round(int processes, int ops) {
  RoundDir dir;
  const auto database = dir.path() / "state.db";
  { auto created = store::open_store(database, store::kDefaultCapacity); }  // the same schema
  const auto errors = dir.path() / "errors.log";
  std::vector<std::unique_ptr<CliWriter>> writers;
  for (int k = 0; k < processes; ++k) {
    writers.push_back(std::make_unique<CliWriter>(database, errors));
    // Waiting for "ready" keeps program start and settings out of the timed part.
    writers.back()->run(kCliSettings);
  }
  // Sized before the threads start and one vector each, so the drivers need no lock.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(processes));
  const auto start = Clock::now();
  std::vector<std::thread> drivers;
  for (int k = 0; k < processes; ++k) {
    drivers.emplace_back([&, k] {
      auto& writer = *writers[static_cast<std::size_t>(k)];
      auto& own = latencies[static_cast<std::size_t>(k)];
      for (int i = 0; i < ops; ++i) {
        const auto id = fmt::format("p{}-{}", k, i);
        const auto t0 = Clock::now();
        const auto operation = writer.run(cli_admission(id, pattern_bytes(32, i), pattern_bytes(64, k)));
        const auto t1 = Clock::now();
        // The id is pasted in unquoted, so an empty one would leave the SQL malformed; 0 keeps it
        // parseable.
        writer.run(cli_finish(operation.empty() ? "0" : operation));
        const auto t2 = Clock::now();
        own.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        own.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      }
    });
  }
  for (auto& driver : drivers)
    driver.join();
  Round round;
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Destroying the writers waits for every sqlite3 to exit, so the error log is complete when it
  // is read below.
  writers.clear();
  for (auto& own : latencies)
    round.latencies_us.insert(round.latencies_us.end(), own.begin(), own.end());
  // A transaction whose "BEGIN IMMEDIATE" timed out reports "database is locked" once.
  std::ifstream log(errors);
  for (std::string line; std::getline(log, line);) {
    if (line.find("database is locked") != std::string::npos) ++round.errors;
  }
  return round;
}

// ---- reporting ----

struct Figures {
  double p50 = 0, p99 = 0, per_second = 0;
  int errors = 0;
};
// Keyed by side and process count; a repeated run of the same benchmark replaces its earlier
// entry.
std::map<std::pair<std::string, int>, Figures> results;

void report(benchmark::State& state, const std::string& who, const Round& round) {
  Figures figures{percentile(round.latencies_us, 0.50), percentile(round.latencies_us, 0.99),
                  static_cast<double>(round.latencies_us.size()) / round.seconds, round.errors};
  // UseManualTime takes this as the iteration's time, which leaves out creating the database and
  // starting the writers.
  state.SetIterationTime(round.seconds);
  state.counters["p50_us"] = figures.p50;
  state.counters["p99_us"] = figures.p99;
  state.counters["commits_per_s"] = figures.per_second;
  state.counters["failed"] = figures.errors;
  results[{who, static_cast<int>(state.range(0))}] = figures;
}

void BM_store_admit_finish(benchmark::State& state) {
  for (auto _ : state)
    report(state, "store", run_store_round(static_cast<int>(state.range(0)), ops_per_process()));
}

void BM_sqlite3_cli_admit_finish(benchmark::State& state) {
  for (auto _ : state)
    report(state, "sqlite3", run_cli_round(static_cast<int>(state.range(0)), ops_per_process()));
}

// One iteration is one whole round, already holding many transactions, so the library is kept from
// repeating it.
BENCHMARK(BM_sqlite3_cli_admit_finish)
    ->Arg(2)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_store_admit_finish)
    ->Arg(2)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// With SIGPIPE ignored, writing to a sqlite3 that has exited returns an error that run turns into
// an exception, instead of killing the benchmark.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\ncommit latency per write transaction, %d operations per process (store / sqlite3 program)\n",
              ops_per_process());
  for (int processes : {2, 8}) {
    const auto store_figures = results.find({"store", processes});
    const auto cli_figures = results.find({"sqlite3", processes});
    // A benchmark filter can leave one side without figures, and then there is nothing to compare.
    if (store_figures == results.end() || cli_figures == results.end()) continue;
    const auto& s = store_figures->second;
    const auto& c = cli_figures->second;
    // Ratios are store over sqlite3, so below 1 the store is faster: 900 us against 1200 us prints
    // 0.75x. A zero divisor, as when nothing was timed, prints 0.00x.
    std::printf(
        "%d processes: p50 %.0f us vs %.0f us (%.2fx), p99 %.0f us vs %.0f us (%.2fx), failed %d vs %d\n",
        processes, s.p50, c.p50, c.p50 > 0 ? s.p50 / c.p50 : 0.0, s.p99, c.p99,
        c.p99 > 0 ? s.p99 / c.p99 : 0.0, s.errors, c.errors);
  }
  return 0;
}
