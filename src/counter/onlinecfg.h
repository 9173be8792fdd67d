// Fetching the online configuration with the cafe code.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloud.h"
#include "app/online_config.h"
#include "base/result.h"

namespace counter {

inline constexpr const char* kNoCafeCode = "还不知道本店接入码";

// "/c/config?code=…[&lan=…][&uerr=…]": `lan` joined with "," and escaped as a
// whole; each parameter left out when empty.
std::string configPath(std::string_view code, const std::vector<std::string>& lan, std::string_view uerr);

// One configuration request keyed by `code`; fails with kNoCafeCode, without
// any traffic, while there is no code. The HTTP status is not examined: any
// body that decodes is a configuration.
base::Result<app::OnlineCfg> fetchOnlineCfg(const app::Cloud& cloud, std::string_view code,
                                            const std::vector<std::string>& lan, std::string_view uerr,
                                            std::stop_token stop = {});

}  // namespace counter
