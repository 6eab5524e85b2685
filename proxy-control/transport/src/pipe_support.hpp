#pragma once
// What the client and the server of the controller pipe share inside this module.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/platform/pipe.hpp>
#include <tolvane/proxy-control/link/messages.hpp>

namespace tolvane::proxy_control::detail {

inline constexpr auto kAsResult = boost::asio::as_tuple(boost::asio::use_awaitable);

// The pipe layer's failure as the I/O error the callers branch on.
[[nodiscard]] IoError pipe_io_error(const platform::PipeError& error);

// The I/O context behind an executor: the link stream registers its descriptor with one.
[[nodiscard]] boost::asio::io_context& io_context_of(const boost::asio::any_io_executor& executor);

}  // namespace tolvane::proxy_control::detail
