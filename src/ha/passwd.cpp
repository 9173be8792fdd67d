#include "ha/passwd.h"

#include <chrono>
#include <string>

namespace ha {

namespace {

constexpr std::chrono::milliseconds kSettle{300};

}  // namespace

base::Status changeStoredPassword(const PasswordEnv& env, std::string_view next) {
  Local local = env.store->load();
  if (!local.done) return base::fail(kErrNotSetUp);
  auto current = secret(local);
  if (!current) return std::unexpected(current.error());
  auto conn = env.connect(local);
  if (!conn) return std::unexpected(conn.error());

  if (auto r = changePassword(**conn, current->password, next); !r) {
    base::Error e = r.error();
    e.message = "改密码失败：" + e.message;
    return std::unexpected(std::move(e));
  }

  // The server takes only the new password from here on: store it with the
  // refresh token the record holds now (another task may have logged in
  // meanwhile). Should that record be unreadable, the connection's refresh
  // token is the one that works.
  base::Status sealed;
  env.store->update([&](Local& l) {
    std::string refresh;
    if (auto held = secret(l))
      refresh = held->refresh;
    else if (auto t = (*conn)->tokens())
      refresh = t->refresh;
    sealed = setSecret(l, next, refresh);
    if (sealed) l.pwSet = true;
  });
  if (!sealed) return sealed;
  env.log->logf("HA 登录密码已修改");

  if (!base::sleepFor(env.stop, kSettle)) return {};
  if (auto r = (*conn)->request("GET", "/api/"); !r) env.log->logf("改密码后连接异常：{}", r.error().message);
  return {};
}

}  // namespace ha
