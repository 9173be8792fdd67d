// Proxy variables of the test machine must not leak into HTTP client tests.
#pragma once

#include "test_env.h"

namespace testsupport {

struct NoProxyEnv {
  testenv::ScopedEnv e1{"http_proxy", std::nullopt}, e2{"HTTP_PROXY", std::nullopt}, e3{"https_proxy", std::nullopt},
      e4{"HTTPS_PROXY", std::nullopt}, e5{"all_proxy", std::nullopt}, e6{"ALL_PROXY", std::nullopt},
      e7{"no_proxy", std::nullopt}, e8{"NO_PROXY", std::nullopt};
};

}  // namespace testsupport
