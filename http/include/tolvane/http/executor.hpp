#pragma once
// Where the handlers of one connection run. Everything of a connection (its streams, timers, requests and
// their cancellation state) must never run on two threads at once: on an I/O context run by several
// threads that takes a strand per connection, on one run by a single thread the context's own executor
// already gives it, and a strand there would only add a queue, a mutex and a shared count to every handler.
#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace tolvane::http {

// Declares that only one thread ever runs `context`. Call it before the first connection is served.
void declare_single_threaded(boost::asio::io_context& context);

// An executor on which the handlers of one connection run one at a time: `executor` itself when it is a
// strand already or its I/O context is run by one thread, a new strand over it otherwise.
[[nodiscard]] boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor);

// Whether handlers dispatched through `executor` already run one at a time.
[[nodiscard]] bool is_serial(const boost::asio::any_io_executor& executor);

}  // namespace tolvane::http
