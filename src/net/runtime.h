// The shared Asio runtime: one io_context served by a few threads, for
// sockets, servers, timers and mass probing. Blocking calls (HTTP through the
// HttpClient, file transfers, DNS through the system resolver) never run on
// these threads: they go to the worker pool (net/workers.h).
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "base/asio.h"

namespace net {

class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();  // stops the context and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  std::size_t threads() const { return threads_.size(); }
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Completion for co_spawn: a coroutine that ends by an exception says so in a
// diagnostic line under `label` instead of vanishing (asio::detached drops it).
struct LogEscaped {
  const char* label;
  void operator()(std::exception_ptr e) const;
};

}  // namespace net
