#include <csignal>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <tolvane/agent/control/control_server.hpp>
#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/serve_command.hpp>

namespace tolvane::agent {

CliResult serve_command(AsyncRuntime& runtime, Config config, std::string_view endpoint) {
  // A client that goes away must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  ControlState state = new_control_state(std::move(config));

  // The refresher's builder comes with the snapshot; until then it keeps its rhythm with nothing to build.
  auto refresh_stop = std::make_shared<WatchedFlag>();
  auto refresher = runtime.spawn_blocking([refresh_stop] { control_task([] {}, *refresh_stop); });

  auto [sender, stop] = make_stop_channel();
  auto interrupt = std::make_shared<StopSender>(std::move(sender));
  auto signals = std::make_shared<boost::asio::signal_set>(runtime.io(), SIGINT);
  signals->async_wait([interrupt, signals](const boost::system::error_code&, int) { interrupt->send(); });

  BlockingPoster post = [rt = &runtime](std::function<void()> job) { rt->post_blocking(std::move(job)); };
  auto served = serve_on_pipe(runtime.io(), endpoint, control_methods(state, post), stop);

  boost::asio::post(runtime.io(), [signals] {
    boost::system::error_code ignored;
    signals->cancel(ignored);
  });
  refresh_stop->set();
  refresher.get();
  if (!served) return std::unexpected(CliError{served.error().display()});
  return {};
}

}  // namespace tolvane::agent
