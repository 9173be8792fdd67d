#include "net/runtime.h"

#include "base/tasks.h"

namespace net {

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws must not end the process: report it and keep
      // serving the other handlers.
      while (!io_.stopped()) {
        base::runGuarded("网络运行时", [this] { io_.run(); });
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

Runtime& runtime() {
  static Runtime r(2);
  return r;
}

}  // namespace net
