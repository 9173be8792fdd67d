#include "app/online_config.h"

#include "base/json.h"
#include "base/tasks.h"

namespace app {

base::Result<OnlineCfg> decodeOnlineCfg(std::string_view body) {
  auto j = base::parseFirstJson(body);
  if (!j) return base::fail("在线配置不是 JSON：" + j.error().message, base::ErrKind::Decode);
  if (!j->is_object()) return base::fail("在线配置不是 JSON 对象", base::ErrKind::Decode);
  OnlineCfg c;
  base::take(*j, "ok", c.ok);
  base::take(*j, "mode", c.mode);
  base::take(*j, "from", c.from);
  base::take(*j, "to", c.to);
  base::take(*j, "prefix", c.prefix);
  base::take(*j, "every", c.every);
  base::take(*j, "test", c.test);
  base::take(*j, "eco", c.eco);
  base::take(*j, "mscan", c.mscan);
  base::take(*j, "namescan", c.namescan);
  base::take(*j, "ha", c.ha);
  base::take(*j, "fallback", c.fallback);
  base::take(*j, "ips", c.ips);
  return c;
}

ConfigChannel::Subscription& ConfigChannel::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    ch_ = std::exchange(o.ch_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void ConfigChannel::Subscription::reset() {
  if (auto* ch = std::exchange(ch_, nullptr)) ch->remove(id_);
}

ConfigChannel::Subscription ConfigChannel::subscribe(std::string name, Listener listener) {
  std::lock_guard call(callMu_);
  std::optional<OnlineCfg> now;
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++nextId_;
    listeners_.push_back({id, name, listener});
    now = latest_;
  }
  if (now) base::runGuarded(name, [&] { listener(*now); });
  return Subscription(this, id);
}

void ConfigChannel::publish(const OnlineCfg& cfg) {
  std::lock_guard call(callMu_);
  std::list<Entry> copy;
  {
    std::lock_guard lk(mu_);
    latest_ = cfg;
    copy = listeners_;
  }
  for (const auto& e : copy) base::runGuarded(e.name, [&] { e.fn(cfg); });
}

std::optional<OnlineCfg> ConfigChannel::latest() const {
  std::lock_guard lk(mu_);
  return latest_;
}

void ConfigChannel::remove(std::uint64_t id) {
  std::lock_guard call(callMu_);
  std::lock_guard lk(mu_);
  listeners_.remove_if([id](const Entry& e) { return e.id == id; });
}

}  // namespace app
