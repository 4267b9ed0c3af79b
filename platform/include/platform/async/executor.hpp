// What lies under a type-erased executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::async {

// The io_context that runs the executor's handlers, looking through strands;
// null for executors of other contexts.
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& executor) noexcept;

}  // namespace platform::async
