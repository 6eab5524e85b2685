#include <exception>
#include <future>
#include <memory>

#include <tolvane/agent/control/control_server.hpp>
#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/control/setup.hpp>
#include <tolvane/agent/control/snapshot.hpp>
#include <tolvane/agent/enrollment.hpp>
#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/local_api.hpp>

namespace tolvane::agent {

namespace {

// Waits for a companion task; an exception escaping it is its abnormal end.
template <class T>
std::expected<T, ServeError> collect(std::future<T>& task, std::string_view name) {
  try {
    if constexpr (std::is_void_v<T>) {
      task.get();
      return {};
    } else {
      return task.get();
    }
  } catch (const std::exception& e) {
    return std::unexpected(ServeError{std::string(name) + " failed: " + e.what()});
  } catch (...) {
    return std::unexpected(ServeError{std::string(name) + " failed"});
  }
}

}  // namespace

std::expected<void, ServeError> serve_local_api(AsyncRuntime& runtime, const Config& config,
                                                std::string_view endpoint, StopFuture stop,
                                                RunTaskHooks hooks) {
  if (auto hold = check_migration_hold(hooks.migration_hold); !hold)
    return std::unexpected(ServeError{hold.error(), true});
  ControlState state = new_control_state(config);
  // Setup's enrolment is the program's own; its provisioning is the one the run task repeats.
  SetupServices setup{
      .enroll = [](const Config& c, const std::filesystem::path& file) -> std::expected<void, std::string> {
        if (auto enrolled = enroll_with_zor(c, file); !enrolled)
          return std::unexpected(enrolled.error().display());
        return {};
      },
      .provision = [provision = hooks.provision ? hooks.provision : agent_local_provisioning()](
                       const Config& c) -> std::expected<void, std::string> {
        if (auto provisioned = provision(c); !provisioned)
          return std::unexpected(provisioned.error().display());
        return {};
      },
  };

  // The refresher keeps the unit view and the units' event files current while no console asks.
  auto refresh_stop = std::make_shared<WatchedFlag>();
  auto refresher = runtime.spawn_blocking(
      [refresh_stop, build = refresher_build(state)] { control_task(build, *refresh_stop); });

  auto run_stop = std::make_shared<WatchedFlag>();
  auto run_task = runtime.spawn_blocking([&runtime, state, run_stop, hooks = std::move(hooks)] {
    return run_agent_task(runtime, state, *run_stop, hooks);
  });

  // The stop sets the run task's flag first, then ends the serving.
  auto [sender, shutdown] = make_stop_channel();
  auto shutdown_sender = std::make_shared<StopSender>(std::move(sender));
  stop.on_complete([run_stop, shutdown_sender] {
    run_stop->set();
    shutdown_sender->send();
  });

  BlockingPoster post = [rt = &runtime](std::function<void()> job) { rt->post_blocking(std::move(job)); };
  auto served =
      serve_on_pipe(runtime.io(), endpoint, control_methods(state, post, std::move(setup)), shutdown);

  run_stop->set();
  refresh_stop->set();
  if (auto refreshed = collect(refresher, "control task"); !refreshed) {
    // The run task is left to finish on its own; its flag is set.
    return std::unexpected(refreshed.error());
  }
  auto ran = collect(run_task, "run task");
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) return std::unexpected(ServeError{ran->error().display()});
  if (!served) return std::unexpected(ServeError{served.error().display()});
  return {};
}

}  // namespace tolvane::agent
