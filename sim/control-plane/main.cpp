// tolvane-control-plane-sim --dir DIR [--port N] [--dns NAME]... [--ip ADDRESS]...
//
// Serves the simulated control plane until SIGTERM or SIGINT (or until a `drop` answer stops it). Writes
// the cluster CA to DIR/ca.pem and then the port to DIR/port; reads DIR/script.json at every call and
// appends every record to DIR/received.jsonl. With --silent it only listens and never speaks. With
// --client it also writes a node certificate issued by the cluster CA (DIR/client.pem, common name
// "127.0.0.1:9400") and its key (DIR/client-key.pem), for a session without an enrollment first.
//
// Downstream messages for streams that are already open go through DIR/outbox: a file NAME.txt there holds
// one message in the form of the script's (protobuf text, or "hex:" and bytes). It is sent on every open
// CommandChannel stream and renamed NAME.sent; while no stream is open it waits; a message that does not
// parse is renamed NAME.error with the reason inside. Files are taken in name order. NAME.tunnel.txt holds
// a ProxyDownstream message for every open ProxyChannel stream instead; NAME.upload.txt an upload there
// ({"head": MESSAGE, "bytes": N, "piece": N}, fed one piece per frame the agent grants);
// NAME.tunnel-end.txt ("CODE MESSAGE") ends them with that status.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/threads.hpp>
#include <tolvane/zor-client/grpc_exit.hpp>

#include "control_plane.hpp"

namespace {

void write_file(const std::filesystem::path& path, const std::string& content) {
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(temp, path);
}

// One pass over DIR/outbox: sends what can be sent now; the rest waits for the next pass.
void deliver_outbox(tolvane::sim::control_plane::Simulator& simulator, const std::filesystem::path& outbox) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> waiting;
  for (const auto& entry : fs::directory_iterator(outbox, ec))
    if (entry.path().extension() == ".txt") waiting.push_back(entry.path());
  std::sort(waiting.begin(), waiting.end());
  for (const auto& file : waiting) {
    fs::path done = file;
    std::string message;
    try {
      message = tolvane::harness::read_file(file);
    } catch (const std::exception& e) {
      write_file(done.replace_extension(".error"), std::string(e.what()) + "\n");
      fs::remove(file, ec);
      continue;
    }
    const std::string kind = file.stem().extension().string();
    std::expected<int, std::string> sent;
    if (kind == ".tunnel") {
      sent = simulator.send_tunnel(message);
    } else if (kind == ".upload") {
      auto script =
          tolvane::sim::control_plane::parse_script(R"({"proxy_channel": {"uploads": [)" + message + "]}}");
      sent = script ? simulator.start_tunnel_upload(script->proxy_channel.uploads.front())
                    : std::expected<int, std::string>(std::unexpected(script.error()));
    } else if (kind == ".tunnel-end") {
      // "CODE MESSAGE": the open ProxyChannel streams end with that status (0: OK).
      const int open = simulator.open_tunnels();
      if (open > 0) {
        const auto space = message.find(' ');
        simulator.end_tunnels(std::atoi(message.c_str()),
                              space == std::string::npos ? std::string() : message.substr(space + 1));
      }
      sent = open;
    } else {
      sent = simulator.send_downstream(message);
    }
    if (!sent) {
      write_file(done.replace_extension(".error"), sent.error() + "\n");
      fs::remove(file, ec);
      continue;
    }
    // Nobody to send to yet; later messages wait behind this one so that the order holds.
    if (*sent == 0) return;
    fs::rename(file, done.replace_extension(".sent"), ec);
  }
}

int usage() {
  std::fputs(
      "usage: tolvane-control-plane-sim --dir DIR [--port N] [--dns NAME]... [--ip ADDRESS]... [--silent] "
      "[--client]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane::sim::control_plane;
  Options options;
  std::optional<std::filesystem::path> dir;
  bool silent = false;
  bool client = false;
  bool names_given = false, ips_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--client") {
      client = true;
      continue;
    }
    if (arg == "--silent") {
      silent = true;
      continue;
    }
    const char* value = next();
    if (value == nullptr) return usage();
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--port") {
      options.port = std::atoi(value);
    } else if (arg == "--dns") {
      if (!names_given) options.dns_names.clear();
      names_given = true;
      options.dns_names.emplace_back(value);
    } else if (arg == "--ip") {
      if (!ips_given) options.ip_addresses.clear();
      ips_given = true;
      options.ip_addresses.emplace_back(value);
    } else {
      return usage();
    }
  }
  if (!dir) return usage();

  // Signals are taken by one thread with sigwait, so the server's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (silent) {
    SilentListener listener;
    if (listener.port() == 0) return 1;
    write_file(*dir / "port", std::to_string(listener.port()) + "\n");
    int sig = 0;
    sigwait(&signals, &sig);
    return 0;
  }

  options.script_file = *dir / "script.json";
  options.record_file = *dir / "received.jsonl";
  auto simulator = Simulator::start(options);
  if (!simulator) {
    std::fprintf(stderr, "tolvane-control-plane-sim: %s\n", simulator.error().c_str());
    return 1;
  }
  write_file(*dir / "ca.pem", (*simulator)->ca_pem());
  if (client) {
    auto [certificate, key] = (*simulator)->issue_client("127.0.0.1:9400");
    write_file(*dir / "client.pem", certificate);
    write_file(*dir / "client-key.pem", key);
  }
  write_file(*dir / "port", std::to_string((*simulator)->port()) + "\n");

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    (*simulator)->shutdown();
  });
  std::atomic<bool> serving{true};
  std::thread postman([&] {
    const std::filesystem::path outbox = *dir / "outbox";
    std::error_code ec;
    std::filesystem::create_directories(outbox, ec);
    while (serving.load()) {
      deliver_outbox(**simulator, outbox);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  (*simulator)->wait();
  serving.store(false);
  postman.join();
  // Stopped by a `drop` answer or a signal: wake the signal thread if it still waits.
  kill(getpid(), SIGTERM);
  waiter.join();
  simulator->reset();
  // grpc ends the last connections and itself on its own threads; the process exits only after them.
  constexpr std::chrono::seconds kExitLimit{30};
  if (!tolvane::zor_client::await_grpc_shutdown(kExitLimit) ||
      !tolvane::platform::await_single_thread(kExitLimit)) {
    std::fputs("tolvane-control-plane-sim: grpc did not stop\n", stderr);
    return 1;
  }
  return 0;
}
