#include "net/bounded.h"

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

namespace net {

namespace {

// The launcher. Its state is touched only on its strand.
class Bounded : public std::enable_shared_from_this<Bounded> {
 public:
  Bounded(asio::io_context& io, std::size_t count, std::size_t slots, const BoundedTask& task, std::stop_token stop)
      : io_(io), strand_(asio::make_strand(io)), count_(count), slots_(slots ? slots : 1), task_(task), stop_(stop) {}

  std::future<void> start() {
    auto done = done_.get_future();
    asio::dispatch(strand_, [self = shared_from_this()] { self->pump(); });
    return done;
  }
  std::size_t started() const { return next_; }
  std::exception_ptr error() const { return error_; }

 private:
  void pump() {
    while (inflight_ < slots_ && next_ < count_ && !stop_.stop_requested()) {
      std::size_t i = next_++;
      ++inflight_;
      asio::co_spawn(asio::make_strand(io_), task_(i), [self = shared_from_this()](std::exception_ptr e) {
        asio::dispatch(self->strand_, [self, e] {
          if (e && !self->error_) self->error_ = e;
          --self->inflight_;
          self->pump();
        });
      });
    }
    if (inflight_ == 0 && !finished_) {
      finished_ = true;
      done_.set_value();
    }
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  const std::size_t count_, slots_;
  const BoundedTask& task_;
  std::stop_token stop_;
  std::size_t next_ = 0, inflight_ = 0;
  bool finished_ = false;
  std::exception_ptr error_;
  std::promise<void> done_;
};

}  // namespace

std::size_t runBounded(asio::io_context& io, std::size_t count, std::size_t slots, const BoundedTask& task,
                       std::stop_token stop) {
  // Waiting here on a runtime thread could starve the very tasks it waits for.
  if (io.get_executor().running_in_this_thread()) throw std::logic_error("runBounded called on a runtime thread");
  auto run = std::make_shared<Bounded>(io, count, slots, task, stop);
  run->start().wait();
  if (run->error()) std::rethrow_exception(run->error());
  return run->started();
}

}  // namespace net
