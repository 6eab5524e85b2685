/*
 * Checks that `serial_executor` hands an executor back as it is when `is_serial` already holds for
 * it, and otherwise gives one that is serial over the same context. A table of executors over two
 * contexts, neither of them run here, drives the main checks.
 */
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <tolvane/http/executor.hpp>

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
using Plain = asio::io_context::executor_type;

TEST(SerialExecutor, AddsAStrandOnlyWhereHandlersCouldRunAtOnce) {
  asio::io_context shared;  // may be run by several threads
  asio::io_context single;
  // Both contexts have the same type and construction, so this declaration alone sets the table's
  // last row apart from its first.
  declare_single_threaded(single);
  struct Case {
    const char* name;
    asio::any_io_executor executor;
    bool serial;
  };
  const Case cases[] = {
      {"a context of several threads", shared.get_executor(), false},
      {"a strand over such a context", asio::make_strand(shared), true},
      {"a strand over the type-erased executor",
       asio::make_strand(asio::any_io_executor(shared.get_executor())), true},
      {"a context run by one thread", single.get_executor(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_serial(c.executor), c.serial);
    const asio::any_io_executor chosen = serial_executor(c.executor);
    EXPECT_TRUE(is_serial(chosen));
    // Equality shows that nothing was added, so a strand is not wrapped in a second one.
    EXPECT_EQ(chosen == c.executor, c.serial);
    EXPECT_EQ(&asio::query(chosen, asio::execution::context),
              &asio::query(c.executor, asio::execution::context));
  }
  // A new strand each time for an executor that needs one: two connections never share a queue.
  EXPECT_NE(serial_executor(shared.get_executor()), serial_executor(shared.get_executor()));
  // `target` gives null unless the type matches exactly, so the strand must sit on the concrete
  // executor, not on a type-erased one.
  EXPECT_NE(serial_executor(shared.get_executor()).target<asio::strand<Plain>>(), nullptr);
}

}  // namespace
}  // namespace tolvane::http
