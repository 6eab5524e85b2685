#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <tolvane/http/executor.hpp>

namespace tolvane::http {
namespace asio = boost::asio;
namespace {

using Plain = asio::io_context::executor_type;

// The mark of an I/O context run by one thread. A service, so that it lives and dies with its context.
class SingleThreaded final : public asio::execution_context::service {
 public:
  using key_type = SingleThreaded;
  static inline asio::execution_context::id id;
  explicit SingleThreaded(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

}  // namespace

void declare_single_threaded(asio::io_context& context) {
  (void)asio::use_service<SingleThreaded>(context);
}

bool is_serial(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<Plain>>() != nullptr ||
      executor.target<asio::strand<asio::any_io_executor>>() != nullptr)
    return true;
  const auto* plain = executor.target<Plain>();
  return plain != nullptr && asio::has_service<SingleThreaded>(plain->context());
}

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (is_serial(executor)) return executor;
  // A strand over the context's own executor fits in any_io_executor's inline storage; one over the
  // type-erased executor would share a heap block with an atomic count between all its copies.
  if (const auto* plain = executor.target<Plain>()) return asio::make_strand(*plain);
  return asio::make_strand(executor);
}

}  // namespace tolvane::http
