#include "net/runtime.h"

#include "base/log.h"
#include "base/strings.h"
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

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void LogEscaped::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    base::diagf("{}: 协程出错: {}", label, base::escapeForLog(x.what()));
  } catch (...) {
    base::diagf("{}: 协程出错: 未知异常", label);
  }
}

}  // namespace net
