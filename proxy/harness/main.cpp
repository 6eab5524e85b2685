// tolvane-proxy-harness SNAPSHOT.json: a proxy worker without its supervisor, for tests. It reads a
// snapshot, binds the snapshot's listeners itself, builds the worker runtime and runs one accept task per
// listener in this process. Once every listener is bound it prints one line per listener,
// "listening KIND ADDRESS" (the address as bound), then "ready". SIGTERM or SIGINT stops it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <sys/resource.h>

#include <tolvane/proxy/intake.hpp>
#include <tolvane/proxy/runtime.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace {

namespace asio = boost::asio;
namespace proxy = tolvane::proxy;
using tcp = asio::ip::tcp;

tcp::endpoint to_endpoint(const proxy::SocketAddress& address) {
  sockaddr_storage storage{};
  const unsigned length = address.to_sockaddr(storage);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

// A worker may hold one descriptor per connection and upstream: take every descriptor the system allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct Listening {
  Listening(tcp::acceptor a, proxy::ListenerKind k, asio::io_context& io)
      : acceptor(std::move(a)), kind(k), strand(asio::make_strand(io)) {}
  tcp::acceptor acceptor;
  proxy::ListenerKind kind;
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvane-proxy-harness SNAPSHOT.json\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto snapshot = proxy::snapshot_from_json(text.str());
  if (!snapshot) {
    std::fprintf(stderr, "invalid snapshot: %s\n", snapshot.error().display().c_str());
    return 2;
  }
  const std::vector<proxy::Listener> listeners = snapshot->listeners;
  auto runtime = proxy::build_worker_runtime(std::move(*snapshot));
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().display().c_str());
    return 1;
  }

  asio::io_context io;
  std::vector<std::unique_ptr<Listening>> bound;
  for (const proxy::Listener& listener : listeners) {
    const tcp::endpoint endpoint = to_endpoint(listener.address);
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // An IPv6 wildcard listener beside an IPv4 one on the same port serves IPv6 only.
    if (!ec && endpoint.address().is_v6() && !endpoint.address().to_v6().is_v4_mapped())
      acceptor.set_option(boost::asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", listener.address.to_string().c_str(),
                   ec.message().c_str());
      return 1;
    }
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    std::cout << fmt::format("listening {} {}\n", proxy::listener_kind_name(listener.kind),
                             local.address().is_v6()
                                 ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                 : fmt::format("{}:{}", local.address().to_string(), local.port()));
    bound.push_back(std::make_unique<Listening>(std::move(acceptor), listener.kind, io));
  }
  std::cout << "ready" << std::endl;

  for (auto& listening : bound) {
    asio::co_spawn(listening->strand,
                   proxy::accept_listener(std::move(listening->acceptor), *runtime, listening->kind),
                   asio::bind_cancellation_slot(listening->cancel.slot(), [](std::exception_ptr, auto) {}));
  }

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // Each accept task is cancelled on its own strand; open connections end with the process.
    for (auto& listening : bound)
      asio::post(listening->strand,
                 [&listening] { listening->cancel.emit(asio::cancellation_type::terminal); });
    asio::post(io, [&io] { io.stop(); });
  });

  const unsigned count = std::max(2U, std::min(4U, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i)
    threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : threads)
    thread.join();
  return 0;
}
