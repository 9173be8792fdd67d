// Changing the Home Assistant login password when the cloud asks for it: the
// server first, then the sealed record, so the agent never holds a password
// the server no longer takes for longer than the change itself.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "ha/log.h"
#include "ha/rest.h"
#include "ha/state.h"

namespace ha {

inline constexpr const char* kErrNotSetUp = "还没接入 Home Assistant";

// A working connection to the configured server; it may change and save the
// state (a server that moved, a new refresh token).
using Connector = std::function<base::Result<std::shared_ptr<Conn>>(Local&)>;

struct PasswordEnv {
  const StateStore* store = nullptr;
  Log* log = nullptr;
  Connector connect;
  std::stop_token stop;
};

// Sets `next` as the password of the stored user on the server and in the
// sealed record, and marks the password as no longer the factory one.
base::Status changeStoredPassword(const PasswordEnv& env, std::string_view next);

}  // namespace ha
