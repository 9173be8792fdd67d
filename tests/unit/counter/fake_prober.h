// A scripted Prober for scan tests, and a way to run one coroutine from a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "counter/probe.h"
#include "net/runtime.h"

namespace counter::testing {

// Polls `pred` until it holds or 10 s have passed.
template <class P>
bool waitUntil(P pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The runtime the tests probe on (the agent hands its own to each module).
inline net::Runtime& testRuntime() {
  static net::Runtime r(2);
  return r;
}
inline asio::io_context& testIo() { return testRuntime().context(); }

// Runs `aw` on a strand of the test runtime and waits for its result.
template <class T>
T await(asio::awaitable<T> aw) {
  return asio::co_spawn(asio::make_strand(testIo()), std::move(aw), asio::use_future).get();
}

struct Host {
  bool echo = false;
  std::set<std::uint16_t> ports;  // ports that open or refuse
};

class FakeProber : public Prober {
 public:
  explicit FakeProber(std::map<std::uint32_t, Host> hosts, bool icmpOn = true)
      : hosts_(std::move(hosts)), icmpOn_(icmpOn) {}

  bool icmpOn() const override { return icmpOn_; }

  asio::awaitable<bool> icmp(std::uint32_t ip) override {
    co_await gate(ip);
    std::lock_guard lk(mu_);
    echoed_.push_back(ip);
    auto it = hosts_.find(ip);
    co_return icmpOn_ && it != hosts_.end() && it->second.echo;
  }

  asio::awaitable<bool> tcp(std::uint32_t ip, std::span<const std::uint16_t> ports) override {
    if (!icmpOn_) co_await gate(ip);
    std::lock_guard lk(mu_);
    connected_[ip] = std::vector<std::uint16_t>(ports.begin(), ports.end());
    auto it = hosts_.find(ip);
    if (it == hosts_.end()) co_return false;
    for (auto p : ports)
      if (it->second.ports.count(p)) co_return true;
    co_return false;
  }

  // With gating on, every address's first probe waits until release(ip).
  void gateAll() { gated_ = true; }
  void release(std::uint32_t ip) {
    std::lock_guard lk(mu_);
    released_.insert(ip);
    if (auto it = waiting_.find(ip); it != waiting_.end()) {
      auto* t = it->second;
      asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  }
  // Waits (at most 10 s) until exactly these addresses are held at their gates.
  bool waitHeld(const std::vector<std::uint32_t>& want) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return heldLocked() == want; });
  }
  std::vector<std::uint32_t> held() {
    std::lock_guard lk(mu_);
    return heldLocked();
  }

  std::vector<std::uint32_t> echoed() {
    std::lock_guard lk(mu_);
    return echoed_;
  }
  std::map<std::uint32_t, std::vector<std::uint16_t>> connected() {
    std::lock_guard lk(mu_);
    return connected_;
  }

 private:
  asio::awaitable<void> gate(std::uint32_t ip) {
    if (!gated_) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(mu_);
      if (released_.count(ip)) co_return;
      waiting_[ip] = &t;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lk(mu_);
      waiting_.erase(ip);
    }
    cv_.notify_all();
  }

  std::vector<std::uint32_t> heldLocked() const {
    std::vector<std::uint32_t> out;
    for (auto& [ip, t] : waiting_) out.push_back(ip);
    return out;
  }

  std::map<std::uint32_t, Host> hosts_;
  bool icmpOn_;
  bool gated_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> echoed_;
  std::map<std::uint32_t, std::vector<std::uint16_t>> connected_;
  std::set<std::uint32_t> released_;
  std::map<std::uint32_t, asio::steady_timer*> waiting_;
};

}  // namespace counter::testing
