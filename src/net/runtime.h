// The shared Asio runtime: one io_context served by a few threads, for
// sockets, servers and mass probing. Blocking calls (HTTP through the
// HttpClient, file transfers, DNS through the system resolver) never run on
// these threads.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "net/asio.h"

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

// The process-wide runtime (started on first use, with 2 threads).
Runtime& runtime();

}  // namespace net
