#pragma once
// A UnaryServer on a real pipe whose methods a test scripts, recording every call's path and request
// bytes, for the tests of the console's client half. TOLVANE_HOST_ROOT must name the test's host root.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/local-api/testing/manual_call_clock.hpp>
#include <tolvane/platform/pipe.hpp>

namespace tolvane::local_api::testing {

struct RecordedCall {
  std::string path;
  std::string request;
};

class ScriptedServer {
 public:
  using Script = std::function<void(std::string request, ReplySink sink)>;

  explicit ScriptedServer(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  ~ScriptedServer() { stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Before start: the method at `path`.
  void on(std::string_view path, Script script) {
    scripts_.emplace_back(std::string(path), std::move(script));
  }
  // A method that always answers `reply`.
  void answer(std::string_view path, Reply reply) {
    on(path, [reply = std::move(reply)](std::string, ReplySink sink) { sink(reply); });
  }
  // A method whose calls wait in `held` until the test answers them.
  void hold(std::string_view path) {
    on(path, [this](std::string, ReplySink sink) { held.hold(std::move(sink)); });
  }

  // Empty on success, else why the pipe could not be served.
  std::string start(ServerOptions options = {}) {
    auto security = platform::PipeSecurity::from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    auto pipe = platform::PipeServer::create(endpoint_, *security);
    if (!pipe) return pipe.error().display();
    std::vector<Method> methods;
    for (auto& [path, script] : scripts_) {
      methods.push_back(
          Method{path, [this, path = path, script = script](std::string request, ReplySink sink) {
                   {
                     std::lock_guard lock(mutex_);
                     calls_.push_back(RecordedCall{path, request});
                   }
                   script(std::move(request), std::move(sink));
                 }});
    }
    server_ = std::make_unique<UnaryServer>(std::move(methods), options);
    server_->start(io_, std::move(*pipe), [this](std::expected<void, LocalApiError>) {
      std::lock_guard lock(mutex_);
      finished_ = true;
    });
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
    return {};
  }

  void stop() {
    if (!server_) return;
    held.release_all();
    server_->shutdown();
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (finished_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
    threads_.clear();
    server_.reset();
  }

  [[nodiscard]] std::vector<RecordedCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& c : calls())
      out.push_back(c.path);
    return out;
  }

  HeldCalls held;

 private:
  std::string endpoint_;
  std::vector<std::pair<std::string, Script>> scripts_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<UnaryServer> server_;
  std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  bool finished_ = false;
};

}  // namespace tolvane::local_api::testing
