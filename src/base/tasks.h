// Background tasks on threads of their own (the window process; the tray
// process runs its work on the shared workers). Each task catches any fault
// at its top and writes it as a diagnostic line, so that one bad input never
// ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace base {

// Runs fn, catching and reporting anything it throws under `label`.
// Returns false when fn threw.
bool runGuarded(std::string_view label, const std::function<void()>& fn);

// A set of tasks that share one stop signal. Tasks that have ended are
// reaped on the next spawn; the destructor asks every task to stop and joins.
class TaskGroup {
 public:
  explicit TaskGroup(std::stop_token stop = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. fn receives a token that is stopped when the
  // group's token is or when the group is stopped.
  void spawn(std::string name, std::function<void(std::stop_token)> fn);

  // Asks every task to stop (does not wait).
  void requestStop();

  // Waits for every task to end; returns false when some were still running
  // at the deadline (they stay in the group: the destructor waits for them).
  bool joinAll(std::chrono::milliseconds limit);

  // Number of tasks that have not ended yet.
  std::size_t running() const;

 private:
  struct Task {
    std::string name;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  std::stop_source own_;
  std::stop_callback<std::function<void()>> link_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace base
