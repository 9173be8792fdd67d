#pragma once

#include <string>
#include <vector>

namespace shell {

// The process entry: `args` without the program name. Returns the exit status.
int agentMain(const std::vector<std::string>& args);

}  // namespace shell
