#pragma once
// The process's asynchronous runtime: an I/O context run by a fixed set of worker threads, and a pool for
// blocking work (store queries, outside commands, file work) that grows on demand up to a maximum.
// Asio stays out of this header; users that need the I/O context include <boost/asio/io_context.hpp>.

#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

namespace boost::asio {
class io_context;
}

namespace tolvane::agent {

struct RuntimeOptions {
  std::size_t worker_threads = 1;
  std::size_t max_blocking_threads = 1;
};

class AsyncRuntime {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<AsyncRuntime>, std::error_code> build(
      RuntimeOptions options);
  ~AsyncRuntime();  // stops the workers and waits for blocking work already started
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  [[nodiscard]] boost::asio::io_context& io();
  [[nodiscard]] const RuntimeOptions& options() const;

  // Runs `job` on the blocking pool.
  void post_blocking(std::function<void()> job);

  // Runs `f` on the blocking pool and returns its result through a future.
  template <class F>
  [[nodiscard]] auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    post_blocking([task] { (*task)(); });
    return future;
  }

  // Runs `f` on a worker thread and blocks the calling thread until it returns.
  template <class F>
  auto block_on(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    post_worker([task] { (*task)(); });
    return future.get();
  }

 private:
  struct Impl;
  explicit AsyncRuntime(std::unique_ptr<Impl> impl);
  void post_worker(std::function<void()> job);
  std::unique_ptr<Impl> impl_;
};

// The number of processors this process may run on (its CPU affinity), when it can be determined.
[[nodiscard]] std::optional<std::size_t> available_parallelism();

// Default runtime: one worker per available processor and a blocking pool of up to 512 threads.
[[nodiscard]] std::expected<std::unique_ptr<AsyncRuntime>, std::error_code> build_default_runtime();

// The small runtime of the proxy roles: available processors capped at 4 workers (2 when unknown) and at
// most 32 blocking threads.
[[nodiscard]] std::expected<std::unique_ptr<AsyncRuntime>, std::error_code> build_proxy_runtime();

}  // namespace tolvane::agent
