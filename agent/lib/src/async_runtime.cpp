#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>

#include <tolvane/agent/lib/async_runtime.hpp>

namespace tolvane::agent {

namespace asio = boost::asio;

namespace {

// Blocking threads that find no work for this long exit; the pool starts them again on demand.
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace

struct AsyncRuntime::Impl {
  RuntimeOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<std::function<void()>> queue;
  std::size_t blocking_threads = 0;
  std::size_t idle_threads = 0;
  bool stopping = false;

  explicit Impl(RuntimeOptions o) : options(o), io(static_cast<int>(o.worker_threads)) {}

  void blocking_loop() {
    name_thread("tv-blocking");
    std::unique_lock lock(mutex);
    while (true) {
      if (queue.empty()) {
        if (stopping) break;
        ++idle_threads;
        bool woke = wake.wait_for(lock, kBlockingKeepAlive, [&] { return !queue.empty() || stopping; });
        --idle_threads;
        if (!woke) break;
        continue;
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    // A detached thread's OpenSSL state (its error queue, filled by a job that failed in OpenSSL) is
    // otherwise freed only as the thread ends, which may be after the runtime's destructor has returned and
    // the process has exited: released here, before the destructor is told this thread is done (under the
    // lock, so that no job queued meanwhile counts on this thread).
    OPENSSL_thread_stop();
    if (--blocking_threads == 0) drained.notify_all();
  }

  void post_blocking(std::function<void()> job) {
    std::unique_lock lock(mutex);
    queue.push_back(std::move(job));
    if (idle_threads == 0 && blocking_threads < options.max_blocking_threads) {
      ++blocking_threads;
      std::thread([this] { blocking_loop(); }).detach();
    } else {
      wake.notify_one();
    }
  }

  ~Impl() {
    guard.reset();
    io.stop();
    for (auto& t : workers)
      t.join();
    std::unique_lock lock(mutex);
    stopping = true;
    wake.notify_all();
    drained.wait(lock, [&] { return blocking_threads == 0; });
  }
};

AsyncRuntime::AsyncRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AsyncRuntime::~AsyncRuntime() = default;

std::expected<std::unique_ptr<AsyncRuntime>, std::error_code> AsyncRuntime::build(RuntimeOptions options) {
  if (options.worker_threads == 0) options.worker_threads = 1;
  if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
  auto impl = std::make_unique<Impl>(options);
  try {
    for (std::size_t i = 0; i < options.worker_threads; ++i)
      impl->workers.emplace_back([io = &impl->io] {
        name_thread("tv-worker");
        io->run();
      });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return std::unique_ptr<AsyncRuntime>(new AsyncRuntime(std::move(impl)));
}

asio::io_context& AsyncRuntime::io() {
  return impl_->io;
}
const RuntimeOptions& AsyncRuntime::options() const {
  return impl_->options;
}
void AsyncRuntime::post_blocking(std::function<void()> job) {
  impl_->post_blocking(std::move(job));
}
void AsyncRuntime::post_worker(std::function<void()> job) {
  asio::post(impl_->io, std::move(job));
}

std::optional<std::size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::expected<std::unique_ptr<AsyncRuntime>, std::error_code> build_default_runtime() {
  return AsyncRuntime::build({available_parallelism().value_or(1), 512});
}

std::expected<std::unique_ptr<AsyncRuntime>, std::error_code> build_proxy_runtime() {
  auto n = available_parallelism();
  return AsyncRuntime::build({n ? std::min<std::size_t>(*n, 4) : 2, 32});
}

}  // namespace tolvane::agent
