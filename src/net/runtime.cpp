#include "net/runtime.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"

namespace net {

// An io_context run by exactly one thread: Asio then skips most of its
// locking. It can drop its pending handlers before any lane is destroyed, so
// that a handler's captures never outlive the context of an object they own.
class Runtime::Lane : public asio::io_context {
 public:
  Lane() : asio::io_context(1) {}
  void dropHandlers() { shutdown(); }
};

namespace {

// Kept in each lane: the lanes of its Runtime, so that a server given one
// context can find the others.
class LaneSet : public asio::io_context::service {
 public:
  static inline asio::io_context::id id;
  explicit LaneSet(asio::io_context& io) : asio::io_context::service(io) {}
  std::vector<asio::io_context*> lanes;

 private:
  void shutdown() override {}
};

}  // namespace

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = 1;
  std::vector<asio::io_context*> all;
  for (std::size_t i = 0; i < threads; ++i) {
    lanes_.push_back(std::make_unique<Lane>());
    all.push_back(lanes_.back().get());
    work_.push_back(asio::make_work_guard(*lanes_.back()));
  }
  for (auto& lane : lanes_) asio::use_service<LaneSet>(*lane).lanes = all;
  for (auto& lane : lanes_) {
    threads_.emplace_back([io = lane.get()] {
      // A handler that throws must not end the process: report it and keep
      // serving the other handlers.
      while (!io->stopped()) {
        base::runGuarded("网络运行时", [io] { io->run(); });
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
  // Handlers on one lane may own objects that live on another: drop them all
  // while every lane still exists.
  for (auto& lane : lanes_) lane->dropHandlers();
}

asio::io_context& Runtime::context() {
  return *lanes_.front();
}

void Runtime::stop() {
  work_.clear();
  for (auto& lane : lanes_) lane->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::vector<asio::io_context*> lanesOf(asio::io_context& io) {
  if (asio::has_service<LaneSet>(io)) return asio::use_service<LaneSet>(io).lanes;
  return {&io};
}

bool onLaneOf(asio::io_context& io) {
  for (auto* lane : lanesOf(io))
    if (lane->get_executor().running_in_this_thread()) return true;
  return false;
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
