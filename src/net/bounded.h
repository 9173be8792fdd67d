// Many small coroutines on the runtime with a bounded number in flight.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

#include "base/asio.h"

namespace net {

// Runs task(i) for every i in [0, count) on `io`, at most `slots` at once,
// started in index order (the next one starts when a slot frees), each on a
// strand of its own. Blocks the calling thread, which must not be one of
// `io`'s threads, until every started task has ended. Once `stop` is
// requested no further task starts. Returns how many tasks were started;
// rethrows the first exception a task threw.
using BoundedTask = std::function<asio::awaitable<void>(std::size_t index)>;
std::size_t runBounded(asio::io_context& io, std::size_t count, std::size_t slots, const BoundedTask& task,
                       std::stop_token stop = {});

}  // namespace net
