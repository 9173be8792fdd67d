#include "base/tasks.h"

#include <exception>

#include "base/log.h"
#include "base/strings.h"

namespace base {

bool runGuarded(std::string_view label, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    diagf("{}: 任务出错: {}", label, escapeForLog(e.what()));
  } catch (...) {
    diagf("{}: 任务出错: 未知异常", label);
  }
  return false;
}

TaskGroup::TaskGroup(std::stop_token stop)
    : link_(stop, std::function<void()>([this] { own_.request_stop(); })) {}

TaskGroup::~TaskGroup() {
  requestStop();
  joinAll(std::chrono::milliseconds::max());
}

void TaskGroup::spawn(std::string name, std::function<void(std::stop_token)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_token token = own_.get_token();
  std::lock_guard lk(mu_);
  reapLocked();
  tasks_.push_back(Task{name, std::jthread([name, fn = std::move(fn), token, done] {
                          runGuarded(name, [&] { fn(token); });
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::requestStop() { own_.request_stop(); }

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::joinAll(std::chrono::milliseconds limit) {
  auto deadline = limit == std::chrono::milliseconds::max() ? SteadyTime::max() : SteadyClock::now() + limit;
  while (true) {
    {
      std::lock_guard lk(mu_);
      reapLocked();
      if (tasks_.empty()) return true;
      // Never detached: a task may hold references into its spawner's frame,
      // so one that overruns stays joinable and the caller decides.
      if (SteadyClock::now() >= deadline) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.done->load()) ++n;
  return n;
}

}  // namespace base
