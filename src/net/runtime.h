// The shared Asio runtime for sockets, servers, timers and mass probing: one
// io_context per thread ("lanes"), so that work on a lane never contends for
// a lock or hops between threads. Modules use context() (the first lane);
// servers spread their connections over every lane. Blocking calls (HTTP
// through the HttpClient, file transfers, DNS through the system resolver)
// never run on these threads: they go to the worker pool (net/workers.h).
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/asio.h"

namespace net {

class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();  // stops the contexts and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context modules share; one thread runs it.
  asio::io_context& context();
  std::size_t threads() const { return threads_.size(); }
  void stop();

  class Lane;

 private:
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The contexts that share the work of `io`: every lane of its Runtime when
// `io` is a Runtime's context, otherwise `io` alone (which must then be run
// by a single thread when a server uses it).
std::vector<asio::io_context*> lanesOf(asio::io_context& io);
// True on a thread that runs `io` or another lane of its Runtime.
bool onLaneOf(asio::io_context& io);

// Completion for co_spawn: a coroutine that ends by an exception says so in a
// diagnostic line under `label` instead of vanishing (asio::detached drops it).
struct LogEscaped {
  const char* label;
  void operator()(std::exception_ptr e) const;
};

}  // namespace net
