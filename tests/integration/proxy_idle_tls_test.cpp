// Idle keep-alive connections over TLS, as browsers and API clients leave them open by the thousand: what
// the worker (in this process) holds for each once its request is answered, and that it gives it all back
// when they close. The clients run in a program of their own (bench/proxy-load/idle_connections.py, the
// benchmark's), so that their TLS state is not in the heap measured here; the allocator's count of the
// heap in use is the measure.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>

#include "proxy_json.hpp"
#include "proxy_worker.hpp"
#include "stalled_streams.hpp"

namespace {

namespace idle_tls {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::BackgroundProgram;
using tolvane::harness::read_file;
using tolvane::harness::run_program;
using tolvane::harness::wait_until;
using tolvane::testing::Worker;

constexpr const char* kIdleHost = "idle-tls.test";
constexpr int kConnections = 200;
// What may stay once they have all closed: caches grown meanwhile, never a connection's worth each.
constexpr std::size_t kSettled = 1024 * 1024;

class ProxyIdleTls : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)std::signal(SIGPIPE, SIG_IGN);
    if (run_program({"python3", "-c", "import ssl"}).exit_code != 0)
      GTEST_SKIP() << "python3 with ssl is missing (Debian package python3; scripts/setup installs it)";
    const auto made =
        run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-days", "2", "-subj", std::string("/CN=") + kIdleHost, "-addext",
                     std::string("subjectAltName=DNS:") + kIdleHost, "-keyout",
                     (dir_.path() / "key.pem").string(), "-out", (dir_.path() / "cert.pem").string()});
    ASSERT_EQ(made.exit_code, 0) << "openssl could not make the test certificate: " << made.err;
    const std::string certificates = R"([{"hostname":")" + std::string(kIdleHost) + R"(","cert_pem":)" +
                                     tolvane::testing::json_string(read_file(dir_.path() / "cert.pem")) +
                                     R"(,"key_pem":)" +
                                     tolvane::testing::json_string(read_file(dir_.path() / "key.pem")) + "}]";
    upstream_.set_body_size(64);
    auto worker =
        Worker::start(tolvane::testing::bulk_snapshot(port_, upstream_.port(), kIdleHost, certificates));
    ASSERT_TRUE(worker) << worker.error();
    worker_ = std::move(*worker);
  }

  // The clients' output so far.
  std::string clients_said(const fs::path& log) const { return read_file(fs::path(log.string() + ".out")); }

  tolvane::harness::TempDir dir_;
  tolvane::testing::BulkUpstream upstream_;
  int port_ = tolvane::harness::free_port();
  std::unique_ptr<Worker> worker_;
};

// What one idle connection may hold: its TLS session state (some 14 KiB: keys, the session, what the
// handshake leaves), a parked HTTP/1.1 connection's small record or, on HTTP/2, its session (some 26 KiB:
// the frame buffer and the compression tables) and its serving. Not the TLS record buffers nor a read
// buffer for the largest record (with those an idle connection held some 95 KiB over HTTP/1.1 and 140 KiB
// over HTTP/2), nor the frames of the first look and the handshake, nor the serving of an HTTP/1.1
// connection between its requests (with those some 29 KiB over HTTP/1.1).
struct Mode {
  std::string_view name;  // as idle_connections.py takes it
  std::size_t per_connection;
};
constexpr Mode kModes[] = {
    {"tls-h1", 20 * 1024},
    {"tls-h2", 64 * 1024},
};

TEST_F(ProxyIdleTls, AnIdleConnectionHoldsLittleAndGivesItBackWhenItCloses) {
  for (const Mode& m : kModes) {
    const std::string_view mode = m.name;
    SCOPED_TRACE(mode);
    const fs::path log = dir_.path() / std::string(mode);
    BackgroundProgram clients(
        {"python3", std::string(TOLVANE_SOURCE_DIR) + "/bench/proxy-load/idle_connections.py", "127.0.0.1",
         std::to_string(port_), std::to_string(kConnections), kIdleHost, std::string(mode), "--signals"},
        log);
    ASSERT_TRUE(wait_until([&] { return clients_said(log).find("warm\n") != std::string::npos; }, 60s))
        << clients_said(log) << read_file(fs::path(log.string() + ".err"));
    ASSERT_TRUE(wait_until([&] { return worker_->connections() == 0; }, 10s));
    const std::size_t before = Worker::heap_bytes();
    clients.signal(SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return clients_said(log).find("ready ") != std::string::npos; }, 120s))
        << clients_said(log) << read_file(fs::path(log.string() + ".err"));
    ASSERT_NE(clients_said(log).find("ready " + std::to_string(kConnections)), std::string::npos)
        << clients_said(log);
    EXPECT_EQ(worker_->connections(), static_cast<std::uint64_t>(kConnections));
    const std::size_t open = Worker::heap_bytes();
    const std::size_t per_connection = open > before ? (open - before) / kConnections : 0;
    EXPECT_LE(per_connection, m.per_connection) << "bytes per idle connection";
    std::cout << "[ idle " << mode << " ] " << per_connection << " bytes per connection\n";

    clients.signal(SIGUSR1);
    EXPECT_EQ(clients.wait(), 0) << clients_said(log);
    ASSERT_TRUE(wait_until([&] { return worker_->connections() == 0; }, 10s));
    EXPECT_TRUE(wait_until([&] { return Worker::heap_bytes() <= before + kSettled; }, 10s))
        << Worker::heap_bytes() - before << " bytes held after every connection closed";
  }
}

}  // namespace idle_tls

}  // namespace
