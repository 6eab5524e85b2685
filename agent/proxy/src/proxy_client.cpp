#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include <tolvane/agent/proxy/proxy_client.hpp>

namespace tolvane::agent {
namespace {

using proxy_control::Command;
using proxy_control::ControllerStatus;
using proxy_control::Request;
using proxy_control::result_from_value;

// The code of the controller's answer to a request that failed on its side (not a refusal); its result
// holds the reason.
constexpr std::string_view kOperationFailedCode = "operation_failed";

namespace refusal {
constexpr std::string_view kInvalidLockFile = "invalid proxy controller lock file";
constexpr std::string_view kWouldBlock = "lock acquisition failed because the operation would block";
constexpr std::string_view kLockFailed = "lock acquisition failed due to I/O error";
constexpr std::string_view kRejected = "proxy rejected operation: ";
constexpr std::string_view kFailed = "proxy service failed the operation: ";
constexpr std::string_view kInvalidEpoch = "invalid proxy controller epoch";
constexpr std::string_view kInvalidGeneration = "invalid proxy generation";
constexpr std::string_view kInvalidAcquiredEpoch = "invalid acquired proxy epoch";
constexpr std::string_view kClockBeforeEpoch = "system clock is before the Unix epoch";
}  // namespace refusal

IoError other(std::string_view text) {
  return IoError{IoError::Kind::Other, std::string(text), 0};
}

// Microseconds since the Unix epoch.
std::expected<std::uint64_t, IoError> clock_micros(const platform::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  if (ms < 0) return std::unexpected(other(refusal::kClockBeforeEpoch));
  // Microseconds pass 64 bits only some 580,000 years after 1970; a clock beyond that stays at the top.
  const auto whole = static_cast<std::uint64_t>(ms);
  return whole > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : whole * 1000;
}

// A status answer; one that is not an object reads as a status with nothing in it.
ControllerStatus status_of(const json::Value& result) {
  return result_from_value<ControllerStatus>(result).value_or(ControllerStatus{});
}

}  // namespace

ClientLock::Guard::Guard(ClientLock& owner)
    : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

ClientLock::Guard::~Guard() {
  // Unwinding past a held lock means the exchange stopped where nobody looked.
  if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
}

std::expected<std::unique_ptr<ClientLock::Guard>, IoError> ClientLock::lock(std::string_view poisoned_text) {
  auto guard = std::make_unique<Guard>(*this);
  if (poisoned_) return std::unexpected(other(poisoned_text));
  return guard;
}

bool ClientLock::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

ProxyClient new_proxy_client(std::filesystem::path state_dir, ProxyClientOptions options) {
  return ProxyClient(std::move(state_dir), std::move(options));
}

std::expected<platform::FileLock, IoError> lock_controller_client(const std::filesystem::path& state_dir,
                                                                  LockPolling polling,
                                                                  const platform::Clock& clock) {
  const std::filesystem::path path = state_dir / kControllerLockFileName;
  // Only a plain file may carry the lock: a link could point the lock at a file of someone else's.
  struct stat own {};
  if (::lstat(path.c_str(), &own) == 0 && !S_ISREG(own.st_mode))
    return std::unexpected(other(refusal::kInvalidLockFile));
  const auto deadline = clock.monotonic() + polling.limit;
  for (;;) {
    auto lock = platform::FileLock::try_acquire(path);
    if (lock) return std::move(*lock);
    switch (lock.error().kind) {
      case platform::FileLockError::Kind::Open:
        return std::unexpected(proxy_control::os_io_error(lock.error().os_error));
      case platform::FileLockError::Kind::Lock:
        return std::unexpected(other(refusal::kLockFailed));
      case platform::FileLockError::Kind::Held:
        break;
    }
    if (clock.monotonic() >= deadline) return std::unexpected(other(refusal::kWouldBlock));
    std::this_thread::sleep_for(polling.interval);
  }
}

std::expected<json::Value, IoError> call_proxy_controller(const ProxyClient& client,
                                                          std::uint64_t controller_epoch,
                                                          std::uint64_t expected_generation,
                                                          std::uint64_t operation_id, Command command) {
  const Request request{.request_id = operation_id,
                        .controller_epoch = controller_epoch,
                        .operation_id = operation_id,
                        .expected_generation = expected_generation,
                        .command = std::move(command)};
  auto response = proxy_control::call_proxy_blocking(proxy_control::proxy_control_pipe_name(), request,
                                                     client.options().transport);
  if (!response) return std::unexpected(std::move(response.error()));
  // A request the service failed on comes back with its reason, which is what the operator must read.
  if (!response->ok && response->code == kOperationFailedCode) {
    const json::Value* message = response->result.find("message");
    const std::string* text = message != nullptr ? message->as_string() : nullptr;
    return std::unexpected(other(std::string(refusal::kFailed) + (text != nullptr ? *text : response->code)));
  }
  if (!response->ok) return std::unexpected(other(std::string(refusal::kRejected) + response->code));
  return std::move(response->result);
}

std::expected<AcquiredController, IoError> acquire_proxy_controller(const ProxyClient& client) {
  auto answer = call_proxy_controller(client, 0, 0, 0, Command{proxy_control::Hello{}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  ControllerStatus hello = status_of(*answer);
  const auto previous = hello.controller_epoch;
  if (!previous) return std::unexpected(other(refusal::kInvalidEpoch));
  const auto generation = hello.accepted_generation;
  if (!generation) return std::unexpected(other(refusal::kInvalidGeneration));
  auto micros = clock_micros(*client.options().clock);
  if (!micros) return std::unexpected(std::move(micros.error()));
  // The clock keeps ids growing across restarts of the agent; the floor keeps them growing when the clock
  // stands still or goes back.
  std::uint64_t floor = 1;
  if (const auto& highest = hello.highest_operation)
    floor = *highest == std::numeric_limits<std::uint64_t>::max() ? *highest : *highest + 1;
  const std::uint64_t operation = std::max(*micros, floor);

  auto acquired = call_proxy_controller(client, *previous + 1, *generation, operation,
                                        Command{proxy_control::AcquireController{*previous}});
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  const auto epoch = status_of(*acquired).controller_epoch;
  if (!epoch) return std::unexpected(other(refusal::kInvalidAcquiredEpoch));
  // The next id may pass the largest value only when the floor is already there; the controller refuses it
  // then, which is all that can be done.
  return AcquiredController{
      .epoch = *epoch,
      .expected_generation = *generation,
      .next_operation_id = operation == std::numeric_limits<std::uint64_t>::max() ? operation : operation + 1,
      .hello = std::move(hello)};
}

std::expected<json::Value, IoError> query_proxy_status(const ProxyClient& client) {
  return call_proxy_controller(client, 0, 0, 0, Command{proxy_control::GetStatus{}});
}

std::expected<json::Value, IoError> query_proxy_status(const std::filesystem::path& state_dir) {
  return query_proxy_status(new_proxy_client(state_dir));
}

}  // namespace tolvane::agent
