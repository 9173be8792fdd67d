// The online configuration: what the cloud wants this bar PC to do, fetched
// once a minute by the counting loop and handed to every module that
// subscribed to it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace app {

struct OnlineCfg {
  bool ok = false;   // accepted, not acted on
  std::string mode;  // "ping" enables the periodic counting scan
  std::string from;  // range of the counting and name scans
  std::string to;
  std::string prefix;      // accepted, not acted on
  std::int64_t every = 0;  // seconds between counting scans
  bool test = false;       // one extra scan per fetch that carries it
  std::string eco;         // for the air-conditioner bridge
  std::string mscan;       // its discovery networks
  std::string namescan;    // name-scan request token
  bool ha = false;         // home-automation bridge on/off
  bool fallback = false;   // list scan / restricted range scan
  std::vector<std::string> ips;

  bool operator==(const OnlineCfg&) const = default;
};

// Decodes the first JSON value of a reply body into a zeroed configuration.
// Members that are missing or of another type keep their zero value; unknown
// members are ignored. A body whose first value is not an object fails.
base::Result<OnlineCfg> decodeOnlineCfg(std::string_view body);

// Hands each fetched configuration to the modules that switch on it (the
// air-conditioner bridge, the home-automation bridge), in the order they
// subscribed, on the publisher's thread. Listeners must be quick: they decide
// and hand long work to their own tasks.
class ConfigChannel {
 public:
  using Listener = std::function<void(const OnlineCfg&)>;

  class Subscription {
   public:
    Subscription() = default;
    Subscription(ConfigChannel* ch, std::uint64_t id) : ch_(ch), id_(id) {}
    Subscription(Subscription&& o) noexcept : ch_(std::exchange(o.ch_, nullptr)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { reset(); }
    // Once this returns the listener is not running and never runs again.
    // Not from inside the listener itself.
    void reset();

   private:
    ConfigChannel* ch_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // A listener that subscribes after a configuration was published receives
  // the latest one at once. A listener that throws is reported under `name`;
  // the others still run.
  [[nodiscard]] Subscription subscribe(std::string name, Listener listener);
  void publish(const OnlineCfg& cfg);
  std::optional<OnlineCfg> latest() const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string name;
    Listener fn;
  };
  void remove(std::uint64_t id);

  // Held while listeners run, so removing one waits for a call in progress.
  std::mutex callMu_;
  mutable std::mutex mu_;
  std::list<Entry> listeners_;
  std::optional<OnlineCfg> latest_;
  std::uint64_t nextId_ = 0;
};

}  // namespace app
